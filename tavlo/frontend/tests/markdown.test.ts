import { test } from "node:test";
import assert from "node:assert/strict";
import { renderMarkdown, markdownStyles } from "../src/lib/markdown";
import { MarkdownStream } from "../src/lib/markdown-stream";

const g = globalThis as Record<string, unknown>;

test("blocks", () => {
  const cases: Array<[string, string, string]> = [
    ["empty", "", ""],
    ["paragraph with line breaks", "a\nb\r\nc", '<p class="md-p">a<br>b<br>c</p>'],
    ["fence with language", "```ts\nlet a = 1 < 2;\n```\nafter", '<pre class="md-code" data-lang="ts"><code>let a = 1 &lt; 2;</code></pre><p class="md-p">after</p>'],
    ["four back-quotes are paragraph text", "````\nx", '<p class="md-p">````<br>x</p>'],
    ["c++ after the fence is paragraph text", "```c++\nint a;", '<p class="md-p">```c++<br>int a;</p>'],
    ["an unclosed fence runs to the end", "```\na\n\nb", '<pre class="md-code"><code>a\n\nb</code></pre>'],
    ["fence closes with trailing space", "```py  \nx\n```   \ny", '<pre class="md-code" data-lang="py"><code>x</code></pre><p class="md-p">y</p>'],
    ["headings", "# A\n###### F\n####### no", '<h1 class="md-h">A</h1><h6 class="md-h">F</h6><p class="md-p">####### no</p>'],
    ["rules", "---\n***  \n___\n- - -", '<hr class="md-hr"><hr class="md-hr"><hr class="md-hr"><ul><li>- -</li></ul>'],
    ["quote lines joined", "> a\n>b\n>  c", '<blockquote class="md-quote">a b  c</blockquote>'],
    ["bullets nest by indentation", "- a\n  * b\n+ c", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>"],
    [
      "a list nested under an ordered item stays in it",
      "1. one\n   - a\n   - b\n2. two\n   1. x\n      - deep\n3. three",
      "<ol><li>one<ul><li>a</li><li>b</li></ul></li><li>two<ol><li>x<ul><li>deep</li></ul></li></ol></li><li>three</li></ol>",
    ],
    ["an indented first item and a later outer one make one list", "  - a\n- b", "<ul><li>a</li><li>b</li></ul>"],
    ["1) lists then - a", "1) one\n2) two\n\ntext\n3. x\n- a", '<ol><li>one</li><li>two</li></ol><p class="md-p">text</p><ol><li>x</li></ol><ul><li>a</li></ul>'],
    ["paragraph stops at a list, heading, quote, fence", "p\n- a\nq\n# h\nr\n> s\nt\n```\nu", '<p class="md-p">p</p><ul><li>a</li></ul><p class="md-p">q</p><h1 class="md-h">h</h1><p class="md-p">r</p><blockquote class="md-quote">s</blockquote><p class="md-p">t</p><pre class="md-code"><code>u</code></pre>'],
    ["a rule line inside a paragraph stays", "a\n---", '<p class="md-p">a<br>---</p>'],
  ];
  for (const [name, src, want] of cases) assert.equal(renderMarkdown(src), want, name);
  assert.equal(renderMarkdown(null), "");
});

test("tables", () => {
  assert.equal(
    renderMarkdown("| a | b | c |\n|:-:|--:|---|\n| 1 | 2 | 3 | 4 |\n| x \\| y |\n\nafter"),
    '<table class="md-table"><thead><tr><th style="text-align:center">a</th><th style="text-align:right">b</th><th>c</th></tr></thead>' +
      '<tbody><tr><td style="text-align:center">1</td><td style="text-align:right">2</td><td>3</td></tr>' +
      '<tr><td style="text-align:center">x | y</td><td style="text-align:right"></td><td></td></tr></tbody></table><p class="md-p">after</p>',
  );
  assert.equal(renderMarkdown("text\na | b\n--|--\n1|2"), '<p class="md-p">text</p><table class="md-table"><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr></tbody></table>');
  assert.equal(renderMarkdown("a | b\nnot a delimiter"), '<p class="md-p">a | b<br>not a delimiter</p>');
});

test("inline", () => {
  const cases: Array<[string, string, string]> = [
    ["markup shows literally", "<b>x</b> & 'q' \"d\"", "&lt;b&gt;x&lt;/b&gt; &amp; &#39;q&#39; &quot;d&quot;"],
    ["code spans keep their content", "`a *b* <c>` and *e*", "<code>a *b* &lt;c&gt;</code> and <em>e</em>"],
    ["javascript link as text", "[x](javascript:alert(1))", "[x](javascript:alert(1))"],
    ["link with & opens exactly that URL", "[q](https://e.com/?a=1&b=2)", '<a href="https://e.com/?a=1&amp;b=2" target="_blank" rel="noopener noreferrer">q</a>'],
    ["emphasis marks inside a link target stay", "[t](https://e.com/**x**_y_)", '<a href="https://e.com/**x**_y_" target="_blank" rel="noopener noreferrer">t</a>'],
    ["strong, emphasis, both, deleted", "***a*** **b** *c* ~~d~~", "<strong><em>a</em></strong> <strong>b</strong> <em>c</em> <del>d</del>"],
    ["underscores never make emphasis", "_a_ __b__ snake_case_name", "_a_ __b__ snake_case_name"],
    ["single asterisks not across a line", "*a\nb*", "*a<br>b*"],
    ["data image stays text", "![a](data:image/png;base64,AAAA)", "![a](data:image/png;base64,AAAA)"],
  ];
  for (const [name, src, want] of cases) assert.equal(renderMarkdown(src), `<p class="md-p">${want}</p>`, name);
});

test("images: the page's origin loads, another origin waits for a click", () => {
  const saved = g.location;
  try {
    g.location = new URL("http://tavlo.localhost:7460/index.html");
    assert.equal(renderMarkdown("![x](http://tavlo.localhost:7460/tavlo-api/local-file?path=/a.png&x=1)"), '<p class="md-p"><img src="http://tavlo.localhost:7460/tavlo-api/local-file?path=/a.png&amp;x=1" alt="" loading="lazy"></p>');
    assert.equal(
      renderMarkdown("![x](https://evil.example/c?d=secret)"),
      '<p class="md-p"><button type="button" class="md-img-ph" data-src="https://evil.example/c?d=secret">点击加载图片: https://evil.example/c?d=secret</button></p>',
    );
    g.location = undefined;
    assert.match(renderMarkdown("![x](http://tavlo.localhost:7460/a.png)"), /md-img-ph/);
  } finally {
    g.location = saved;
  }
});

test("styles of both densities", () => {
  const full = markdownStyles("full");
  const compact = markdownStyles("compact", ".note");
  assert.match(full, /\.md \.md-code \{ background: #131418; padding: 10px 12px;/);
  assert.match(full, /color: #c6cad2/);
  assert.match(full, /\.md ul, \.md ol \{ padding-left: 22px; \}/);
  assert.match(compact, /\.note \.md-code \{ background: var\(--tavlo-bg-raise\); padding: 6px 8px;/);
  assert.match(compact, /\.note \.md-table th, \.note \.md-table td \{ border: 1px solid var\(--tavlo-border-soft\); padding: 3px 7px;/);
  assert.doesNotMatch(compact, /\.md /);
});

test("a streamed text renders, piece by piece, what the whole text renders; closed pieces are kept", () => {
  const texts = [
    "# 标题\n\n第一段\n第二行\n\n- a\n  - b\n- c\n\n```ts\nlet a = 1;\n\nlet b = 2;\n```\n\n| x | y |\n|---|--:|\n| 1 | 2 |\n\n> 引用\n> 续\n\n1) one\n2) two\n\n***\n\n末尾 **粗体** `code`",
    "a\n```\nin fence\n\n\nstill\n```\nafter\n\n````\nx\n\ny",
    "para\r\n\r\nnext\r\n\r\n```\r\nx\r\n\r\n```\r\n",
    "lone\rcr\n\nthen\rmore\n\nend",
    "```\nunclosed\n\nfence",
    "\n\n\n  \nlead\n\n\n\ntrail\n\n\n",
  ];
  for (const text of texts) {
    for (const step of [1, 3, 7]) {
      const md = new MarkdownStream();
      let kept: string[] = [];
      for (let n = 0; n <= text.length; n += step) {
        const part = text.slice(0, n);
        const pieces = md.render(part);
        assert.equal(pieces.join(""), renderMarkdown(part), JSON.stringify(part));
        if (!part.includes("\r")) kept.forEach((p, i) => assert.equal(pieces[i], p, "closed pieces stay"));
        kept = pieces.slice(0, -1);
      }
      assert.equal(md.render(text).join(""), renderMarkdown(text));
    }
  }
  // A text that is not the last one grown starts over.
  const md = new MarkdownStream();
  md.render("one\n\ntwo");
  assert.equal(md.render("other\n\nx").join(""), renderMarkdown("other\n\nx"));
  assert.deepEqual(md.render(""), []);
});
