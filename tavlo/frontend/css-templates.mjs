// Minifies the CSS of Lit's css`…` tagged templates in TypeScript sources: esbuild minifies the
// code around them but keeps a template's text as written, and the components' style sheets are
// most of the library's spare bytes. Only the literal text between interpolations changes.

// Comments dropped, whitespace runs made one space, and none kept beside { } ; , — outside quoted
// strings, whose text (a "content" value) is shown as written. Strings and comments are found in one
// left-to-right pass, so a quote inside a comment, or "/*" inside a string, is not misread.
export function squeezeCss(text) {
  const squeeze = (css) => css.replace(/\s+/g, " ").replace(/ ?([{};,]) ?/g, "$1");
  let out = "";
  let css = ""; // text outside strings since the last string, comments left out
  text.split(/("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|\/\*[\s\S]*?\*\/)/).forEach((part, i) => {
    if (i % 2 === 0) css += part;
    else if (!part.startsWith("/*")) {
      out += squeeze(css) + part;
      css = "";
    }
  });
  return out + squeeze(css);
}

// The source with the literal parts of every css`…` template squeezed. Interpolations (${…}, with
// nested braces, strings and templates) are copied as they are.
export function squeezeCssTemplates(src) {
  let out = "";
  let i = 0;
  const tag = /(?<![\w$.'"`])css`/g; // a tag, not the end of a longer name nor a quoted word
  for (let m; (m = tag.exec(src)); ) {
    out += src.slice(i, m.index + 4);
    let j = m.index + 4;
    let literal = "";
    for (; j < src.length && src[j] !== "`"; j++) {
      if (src[j] === "\\") {
        literal += src[j] + src[j + 1];
        j++;
      } else if (src[j] === "$" && src[j + 1] === "{") {
        const end = interpolationEnd(src, j + 2);
        out += squeezeCss(literal) + src.slice(j, end);
        literal = "";
        j = end - 1;
      } else {
        literal += src[j];
      }
    }
    if (j >= src.length) return src; // unterminated: leave the file to esbuild's own error
    out += squeezeCss(literal) + "`";
    i = j + 1;
    tag.lastIndex = i;
  }
  return out + src.slice(i);
}

// The index just past the "}" closing an interpolation whose expression starts at start.
function interpolationEnd(src, start) {
  let depth = 1;
  for (let k = start; k < src.length; k++) {
    const c = src[k];
    if (c === "'" || c === '"') {
      for (k++; k < src.length && src[k] !== c; k++) if (src[k] === "\\") k++;
    } else if (c === "`") {
      for (k++; k < src.length && src[k] !== "`"; k++) {
        if (src[k] === "\\") k++;
        else if (src[k] === "$" && src[k + 1] === "{") k = interpolationEnd(src, k + 2) - 1;
      }
    } else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return k + 1;
  }
  return src.length;
}
