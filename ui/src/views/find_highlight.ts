// Marks every occurrence of a search text in a container by splitting its text nodes; no markup is ever
// built from the text, so recognised speech cannot become HTML.
export function highlightMatches(container: HTMLElement, search: string): number {
  const needle = search.toLowerCase();
  if (needle === "") return 0;
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  const nodes: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node as Text);
  let count = 0;
  for (const node of nodes) {
    const text = node.data;
    const lower = text.toLowerCase();
    let from = 0;
    let at = lower.indexOf(needle, from);
    if (at < 0) continue;
    const pieces = document.createDocumentFragment();
    while (at >= 0) {
      if (at > from) pieces.append(text.slice(from, at));
      const mark = document.createElement("mark");
      mark.textContent = text.slice(at, at + needle.length);
      pieces.append(mark);
      count++;
      from = at + needle.length;
      at = lower.indexOf(needle, from);
    }
    if (from < text.length) pieces.append(text.slice(from));
    node.replaceWith(pieces);
  }
  return count;
}
