// Knowledge pills open the entry in the knowledge-base browser, whose address
// is the setting "kb_browser_url". The new window goes through the host's link opener.
import { invoke } from '$lib/host';

export async function openKnowledgeEntry(id: number): Promise<void> {
  let base: string | null = null;
  try {
    base = await invoke<string | null>('get_setting', { key: 'kb_browser_url' });
  } catch (e) {
    console.warn('KB-Browser-Adresse nicht lesbar:', e);
  }
  if (typeof base !== 'string' || !/^https?:\/\//i.test(base.trim())) {
    console.warn('KB-Browser-Adresse nicht eingestellt (Einstellung kb_browser_url)');
    return;
  }
  window.open(`${base.trim().replace(/\/+$/, '')}/#/entries/${encodeURIComponent(String(id))}`, '_blank', 'noopener,noreferrer');
}
