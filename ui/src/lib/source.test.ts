import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, test } from "vitest";

// The page holds the command bridge: native texts must reach the screen as text, and the
// content security policy forbids evaluated code. Preact inserts strings as text unless told
// otherwise, so the sources must never tell it otherwise.
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return sources(p);
    return /\.(ts|tsx)$/.test(name) && !name.endsWith(".test.ts") ? [p] : [];
  });
}

test("no HTML insertion and no evaluated code in the page", () => {
  const files = sources(join(dirname(fileURLToPath(import.meta.url)), ".."));
  expect(files.length).toBeGreaterThan(5);
  for (const f of files) {
    const text = readFileSync(f, "utf8");
    for (const banned of ["dangerouslySetInnerHTML", "innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "new Function", "eval("]) {
      expect(text.includes(banned), `${f} uses ${banned}`).toBe(false);
    }
  }
});
