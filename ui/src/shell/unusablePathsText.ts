// The error told when dropped or chosen files are held back because their names are not UTF-8.

/** The names written out in full; a long list ends with a count of the rest. */
const NAMES_SHOWN = 3;

export function unusablePathsText(names: string[]): string {
  if (names.length === 1) return `Cannot use "${names[0]}": its name is not valid UTF-8. Rename it and try again.`;
  const listed = names.slice(0, NAMES_SHOWN).map((n) => `"${n}"`);
  const rest = names.length - listed.length;
  const list = rest > 0 ? `${listed.join(", ")} and ${rest} more` : listed.join(", ");
  return `Cannot use ${names.length} items whose names are not valid UTF-8: ${list}. Rename them and try again.`;
}
