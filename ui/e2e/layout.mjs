// Layout checks of the real window at a given size: the window is resized over WebDriver, and a
// script in the page measures what a user would see as broken: controls and texts that overlap,
// texts cut short, a document that scrolls. Each check answers a list of readable problems.
import { waitFor } from "./webdriver.mjs";

/** The window's two sizes the layout must hold at: the smallest the window allows, and a large one. */
export const WINDOW_SIZES = [
  { name: "800x560", width: 800, height: 560 },
  { name: "1920x1080", width: 1920, height: 1080 },
];

/**
 * Resizes the window so that the page's viewport is `width` x `height`: the window rectangle may
 * include decorations, so the difference is measured once and added.
 */
export async function resizeViewport(page, width, height) {
  const inner = () => page.s.execute("return [window.innerWidth, window.innerHeight];");
  await page.s.setWindowRect({ width, height });
  let [w, h] = await waitFor(`a ${width}x${height} window`, async () => {
    const got = await inner();
    return got[0] > 0 ? got : false;
  });
  if (w !== width || h !== height) {
    await page.s.setWindowRect({ width: width + (width - w), height: height + (height - h) });
  }
  await waitFor(`a ${width}x${height} viewport`, async () => {
    [w, h] = await inner();
    return w === width && h === height;
  }, 5000).catch(() => {
    throw new Error(`viewport is ${w}x${h}, wanted ${width}x${height}`);
  });
  // Two frames for the page to lay itself out at the new size.
  await page.inPage("requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

// The in-page part: shared helpers, then one function per check. Everything is measured in CSS
// pixels of the viewport; an element counts only where it is visible (inside every ancestor that
// clips it, and inside the viewport).
const IN_PAGE = `
  const visibleRect = (el) => {
    let r = el.getBoundingClientRect();
    let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    for (let a = el.parentElement; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") {
        const c = a.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top),
                right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
    }
    box.left = Math.max(box.left, 0); box.top = Math.max(box.top, 0);
    box.right = Math.min(box.right, innerWidth); box.bottom = Math.min(box.bottom, innerHeight);
    return box.right - box.left >= 2 && box.bottom - box.top >= 2 ? box : null;
  };
  const shown = (el) => {
    for (let a = el; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
    }
    const s = getComputedStyle(el);
    return !(s.position === "absolute" && s.clip && s.clip !== "auto") && el.getClientRects().length > 0;
  };
  const label = (el) => {
    const t = (el.getAttribute("aria-label") || el.innerText || el.getAttribute("placeholder") || el.tagName).replace(/\\s+/g, " ").trim();
    return t.length > 40 ? t.slice(0, 40) + "…" : t;
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
  const CONTROL = "button, a[href], input, select, textarea, [role=tab]";
  // What a user reads or presses: controls, and elements that hold text of their own (outside controls).
  const things = (root) => [...root.querySelectorAll("*")].filter((el) =>
    el.matches(CONTROL) || (ownText(el) && !el.closest(CONTROL) && !el.closest("[role=status][aria-live]")));
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
`;

/**
 * Problems of the page within `rootCss` (default: the whole page but floating layers): two things
 * (controls or texts) that overlap although neither holds the other, a text cut short (its content
 * wider or taller than its box), and a document wider or taller than the window.
 */
export async function auditLayout(page, rootCss = "body") {
  await page.atRest();
  return page.s.execute(`${IN_PAGE}
    const root = document.querySelector(arguments[0]);
    const problems = [];
    if (document.documentElement.scrollWidth > innerWidth || document.documentElement.scrollHeight > innerHeight)
      problems.push("the document scrolls: " + document.documentElement.scrollWidth + "x" + document.documentElement.scrollHeight);
    const floating = (el) => el.closest("[data-testid=toast-stack], [role=dialog], [data-testid=copy-status]");
    const items = things(root).filter((el) => !floating(el) && shown(el)).map((el) => ({ el, box: visibleRect(el) })).filter((i) => i.box);
    // Texts inside controls are cut as easily as any other (they overlap nothing but their control).
    const texts = [...root.querySelectorAll("*")].filter((el) => ownText(el) && el.closest(CONTROL) && !el.matches(CONTROL) &&
      !floating(el) && shown(el) && visibleRect(el));
    for (const el of [...items.map((i) => i.el), ...texts]) {
      const s = getComputedStyle(el);
      if (el.matches("input")) {
        // A placeholder wider than the box is cut (a value, such as a long path, scrolls in it).
        if (el.value) continue;
        const c = document.createElement("canvas").getContext("2d");
        c.font = s.font;
        const text = el.placeholder || "";
        const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
        if (c.measureText(text).width > room + 1) problems.push("cut: input " + JSON.stringify(label(el)));
        continue;
      }
      // Text wider than its box is cut (hidden overflow) or spills over what lies beside it
      // (visible overflow of a block); a scrolling box shows it by scrolling. A text that ends in
      // an ellipsis is cut on purpose when a tooltip (title) on it or around it holds it whole.
      const tooltipHolds = () => s.textOverflow === "ellipsis" &&
        (el.closest("[title]")?.getAttribute("title") ?? "").includes(el.textContent.trim());
      if (s.display !== "inline" && el.scrollWidth > el.clientWidth + 1 && s.overflowX !== "auto" && s.overflowX !== "scroll" &&
          !tooltipHolds())
        problems.push("cut: " + JSON.stringify(label(el)) + " " + el.scrollWidth + " > " + el.clientWidth);
    }
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        const a = items[i], b = items[j];
        if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
        if (overlap(a.box, b.box)) problems.push("overlap: " + JSON.stringify(label(a.el)) + " and " + JSON.stringify(label(b.el)));
      }
    }
    return problems;`, [rootCss]);
}

/**
 * Problems of floating layers (`floatCss`, such as a toast) that cover a control which stays in
 * place: controls of a list that scrolls (history rows) move from under a layer by scrolling and
 * are not counted; a layer's own controls (those inside its parent) neither. Elements matching
 * `alsoCss` (such as the rows of a list) count as controls do.
 */
export async function auditCover(page, floatCss, alsoCss = null) {
  await page.atRest();
  return page.s.execute(`${IN_PAGE}
    const problems = [];
    const floats = [...document.querySelectorAll(arguments[0])].filter(shown).map((el) => ({ el, box: visibleRect(el) })).filter((f) => f.box);
    const scrolls = (el) => {
      for (let a = el.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (/auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight) return true;
      }
      return false;
    };
    const selector = arguments[1] ? CONTROL + ", " + arguments[1] : CONTROL;
    const controls = [...document.querySelectorAll(selector)].filter((el) => shown(el) && !scrolls(el) &&
      !floats.some((f) => f.el.parentElement.contains(el) || el.contains(f.el)));
    for (const f of floats) {
      for (const c of controls) {
        const box = visibleRect(c);
        if (box && overlap(f.box, box)) problems.push(JSON.stringify(label(f.el)) + " covers " + JSON.stringify(label(c)));
      }
    }
    return problems;`, [floatCss, alsoCss]);
}

/** Left edges (x) of the header cells of each table matching `tableCss`, one list per table. */
export function columnEdges(page, tableCss) {
  return page.s.execute(
    "return [...document.querySelectorAll(arguments[0])].map((t) => [...t.querySelectorAll('thead th')].map((th) => Math.round(th.getBoundingClientRect().left)));",
    [tableCss],
  );
}

/** Throws with every problem listed when there are any. */
export function assertNoProblems(problems, what) {
  if (problems.length > 0) throw new Error(`${what}:\n  ${problems.join("\n  ")}`);
}
