// Clipboard copy with a short "done" mark; failures stay silent.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export const COPY_FEEDBACK_MS = 1500;

/** Adds the copy header to every code block wrapper under root not yet marked. */
export function addCodeHeaders(root: ParentNode): void {
  for (const wrapper of root.querySelectorAll<HTMLElement>('.code-block-wrapper:not([data-copy-added])')) {
    wrapper.setAttribute('data-copy-added', '');
    const header = document.createElement('div');
    header.className = 'code-block-header';
    const lang = wrapper.getAttribute('data-lang') ?? '';
    if (lang) {
      const label = document.createElement('span');
      label.className = 'code-lang';
      label.textContent = lang;
      header.append(label);
    }
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'code-copy';
    button.title = 'Code kopieren';
    button.textContent = '📋';
    button.addEventListener('click', async () => {
      await copyText(wrapper.querySelector('code')?.textContent ?? '');
      button.textContent = '✓';
      setTimeout(() => (button.textContent = '📋'), COPY_FEEDBACK_MS);
    });
    header.append(button);
    wrapper.prepend(header);
  }
}
