const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "short" });
const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: "short" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "short", timeStyle: "medium" });

/** Local date, time and full text of an entry's time; an unreadable text is shown as it is. */
export function formatHistoryTime(text: string): { date: string; time: string; full: string } {
  const when = new Date(text);
  if (typeof text !== "string" || Number.isNaN(when.getTime())) return { date: String(text), time: "", full: String(text) };
  try {
    return { date: dateFormat.format(when), time: timeFormat.format(when), full: fullFormat.format(when) };
  } catch {
    return { date: text, time: "", full: text };
  }
}
