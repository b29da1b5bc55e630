// Pure helpers of the frame: the sidebar's mode and the partner list.
import { PRODUCT_SITE } from '../product';
import type { SessionSettings } from '../types';

// The sidebar's mode: how many of the writer and speaker are hosted.
export function sidebarMode(settings: SessionSettings | null): string {
  if (!settings) return '';
  const hosted = [settings.writer?.kind, settings.speaker?.kind].filter(
    (k) => k === 'hosted',
  ).length;
  return hosted === 2 ? 'Kestrelon Cloud' : hosted === 0 ? 'Your keys' : 'Cloud + your keys';
}

// Partner list.

export type PartnerIcon = 'voice' | 'audio' | 'deck' | 'mic' | 'link';

export interface PartnerEntry {
  id: string;
  name: string;
  tagline: string;
  url: string;
  icon: PartnerIcon;
  affiliate: boolean;
  pitch?: string;
}

export const PARTNERS_URL = `${PRODUCT_SITE}/partners.json`;
export const PARTNERS_STORAGE_KEY = 'kestrelon.partners.v1';
export const AFFILIATE_NOTE =
  "Affiliate links: Kestrelon may earn a commission if you sign up or subscribe. It doesn't change your price.";

export const builtInPartner = {
  id: 'elevenlabs',
  name: 'ElevenLabs',
  tagline: 'Expressive AI voices · free tier',
  url: 'https://elevenlabs.io/?from=kestrelon',
  icon: 'voice' as PartnerIcon,
  disclosure:
    'Affiliate link: Kestrelon earns a commission if you subscribe. It does not change your price.',
  pitch:
    'Performs delivery tags like [whispers] and [with wonder]. Best expressiveness; used for your own key only.',
};

export const builtInPartners: PartnerEntry[] = [
  {
    id: builtInPartner.id,
    name: builtInPartner.name,
    tagline: builtInPartner.tagline,
    url: builtInPartner.url,
    icon: builtInPartner.icon,
    affiliate: true,
    pitch: builtInPartner.pitch,
  },
];

const ICONS: PartnerIcon[] = ['voice', 'audio', 'deck', 'mic', 'link'];

export function validatePartners(doc: unknown): PartnerEntry[] {
  const list = (doc as { partners?: unknown } | null)?.partners;
  if (!Array.isArray(list)) return [];
  const out: PartnerEntry[] = [];
  for (const el of list.slice(0, 6)) {
    if (!el || typeof el !== 'object' || Array.isArray(el)) continue;
    const e = el as Record<string, unknown>;
    if (typeof e.id !== 'string' || typeof e.name !== 'string' || typeof e.url !== 'string')
      continue;
    let url: URL;
    try {
      url = new URL(e.url);
    } catch {
      continue;
    }
    if (url.protocol !== 'https:') continue;
    const p: PartnerEntry = {
      id: e.id.slice(0, 40),
      name: e.name.slice(0, 40),
      tagline: typeof e.tagline === 'string' ? e.tagline.slice(0, 60) : '',
      url: url.href,
      icon: ICONS.includes(e.icon as PartnerIcon) ? (e.icon as PartnerIcon) : 'link',
      affiliate: e.affiliate === true,
    };
    if (typeof e.pitch === 'string') p.pitch = e.pitch.slice(0, 200);
    out.push(p);
  }
  return out;
}

export function storedPartners(read: () => string | null): PartnerEntry[] {
  try {
    const text = read();
    if (text) {
      const list = validatePartners(JSON.parse(text));
      if (list.length > 0) return list;
    }
  } catch {
    /* the built-in list */
  }
  return builtInPartners;
}
