// Small DOM helpers shared by the page's modules: element lookup, cells, and writes that touch the
// document only when the value changes.

export const $ = (id) => document.getElementById(id);

export function td(tr, text, cls) {
  const cell = document.createElement('td');
  cell.textContent = text;
  if (cls) cell.className = cls;
  tr.appendChild(cell);
  return cell;
}

// Writes a text node or a class only when it changes: rewriting an equal value still makes the
// engine restyle, lay out and repaint what holds it.
export function setData(node, text) {
  if (node.data !== text) node.data = text;
}

export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export function setClass(el, cls) {
  if (el.className !== cls) el.className = cls;
}

// Makes `box` hold exactly `n` children, the missing ones `tag` elements of class `cls`, for
// elements kept and moved rather than made afresh; returns its children.
export function sizeChildren(box, n, tag, cls) {
  while (box.children.length > n) box.lastChild.remove();
  while (box.children.length < n) {
    const el = document.createElement(tag);
    el.className = cls;
    box.appendChild(el);
  }
  return box.children;
}
