/**
 * A path, file name or address in running text. One longer than the line breaks inside itself, so
 * that the words around it keep whole.
 */
export function Code({ children }: { children: string }) {
  return <code className="rounded bg-bg-secondary px-1 font-mono text-[11px] wrap-anywhere text-text-primary">{children}</code>;
}

/** Several such texts in a row, separated by ", " and the last by `lastSeparator`. */
export function CodeList({ items, lastSeparator = ", ", testId }: { items: string[]; lastSeparator?: string; testId?: string }) {
  return (
    <span data-testid={testId}>
      {items.map((item, i) => (
        <span key={item}>
          {i > 0 && (i === items.length - 1 ? lastSeparator : ", ")}
          <Code>{item}</Code>
        </span>
      ))}
    </span>
  );
}
