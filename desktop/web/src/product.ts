// The product's own site, which the partner list, the update feed and the viewer pages
// are served from.
export const PRODUCT_SITE = 'https://kestrelon.app';
export const PRODUCT_HOST = new URL(PRODUCT_SITE).host;
