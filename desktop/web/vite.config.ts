import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// One HTML file, the first view's script, one script for each view that loads when first
// opened, and one style sheet, with content hashes in their names: the program embeds
// exactly these files and serves them from its own origin.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
