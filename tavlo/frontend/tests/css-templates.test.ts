// The build's squeezing of css`…` templates: literal text only, interpolations and other strings
// untouched.
import { test } from "node:test";
import assert from "node:assert/strict";
import { squeezeCssTemplates } from "../css-templates.mjs";

test("css templates lose comments and spare whitespace; everything else stays", () => {
  const cases: [string, string][] = [
    ["css`\n  :host { display: block; }\n  /* note */ a , b > c { color: red ; }\n`", "css` :host{display: block;}a,b > c{color: red;}`"],
    // an interpolation (with a nested template) is copied as it is; the space before it stays
    ["x = css`\n a { border: 1px ${unsafeCSS(`x ${1}  y`)} solid; }\n`;\ny = `  keep  `;", "x = css` a{border: 1px ${unsafeCSS(`x ${1}  y`)} solid;}`;\ny = `  keep  `;"],
    ["css`a { content: \"\\`\"; }`", "css`a{content: \"\\`\";}`"],
    // the word inside a string is not a tag
    ['const s = "css`  a  "; f(css`  p { x: 1 }  `);', 'const s = "css`  a  "; f(css` p{x: 1}`);'],
    // quoted strings keep their text; a quote inside a comment starts no string
    ["css`\n  a::before { content: \"x,  y /* k */ ; {z}\" ; }\n  /* don't */ b { content: 'a , b' }\n`", "css` a::before{content: \"x,  y /* k */ ; {z}\";}b{content: 'a , b'}`"],
    // an unterminated template leaves the file to esbuild's own error
    ["css`  a { }", "css`  a { }"],
  ];
  for (const [src, want] of cases) assert.equal(squeezeCssTemplates(src), want, src);
});
