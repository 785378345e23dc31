/*
 * Feeds small scripts to the lexer and the parser and compares the result, written out as text,
 * with an expected string. LexText prints tokens, ParseText prints the tree through Dump, and both
 * turn a failure into "ERR " plus its message, so that good and bad input go through the same
 * comparison. Parsing and dumping happen together on a large stack, because both recurse with the
 * nesting of the script. The last two tests call Parse directly as well, to look at the memory
 * claim of the tree and at the nesting limit.
 */
#include "vyx-harness/js/parser.h"

#include <string>

#include <gtest/gtest.h>

#include "vyx-harness/js/lexer.h"
#include "vyx-harness/js/thread.h"

namespace vyx::js {
namespace {

// A compact S-expression of a tree, enough to tell shapes apart.
std::string Dump(const Node* n);
// The separator goes before each item but the first, so an empty list is "[]" and no blank trails.
std::string DumpList(const NodeList& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + Dump(l[i]);
  return out + "]";
}
// Recurses once per level of the tree, so a deep tree must be dumped on a large stack. A null node
// prints as "_", which marks an optional part that was left out: "let b" gives "b=_", and "for
// (;;) {}" gives three of them.
std::string Dump(const Node* n) {
  if (n == nullptr) return "_";
  switch (n->kind) {
    case NodeKind::kVarDecl: {
      auto* d = static_cast<const VarDecl*>(n);
      std::string out = "(" + d->decl_kind;
      // Every declarator of one statement lands in the same node, in source order: "let a = 1, b"
      // gives "(let a=1 b=_)".
      for (auto& i : d->inits) out += " " + i.name.text + "=" + Dump(i.val);
      return out + ")";
    }
    case NodeKind::kFuncDecl:
    case NodeKind::kArrowFn: {
      // Declarations and arrows share FuncNode; only a declaration prints its name. A function
      // expression arrives as an arrow too, so "x = function (a) { }" dumps as "(= x (arrow (a)
      // []))".
      auto* f = static_cast<const FuncNode*>(n);
      std::string out = n->kind == NodeKind::kFuncDecl ? "(func " + f->name.text : "(arrow";
      if (f->async) out += " async";
      out += " (";
      for (size_t i = 0; i < f->params.size(); ++i) out += (i ? " " : "") + f->params[i].text;
      out += ") ";
      // A body that is a single expression is in expr and prints bare; otherwise the statements
      // print in brackets. This keeps "x => x * 2" apart from an arrow with a block.
      return out + (f->expr ? Dump(f->expr) : DumpList(f->body)) + ")";
    }
    case NodeKind::kReturnStmt:
      return "(return " + Dump(static_cast<const ReturnStmt*>(n)->val) + ")";
    case NodeKind::kIfStmt: {
      auto* s = static_cast<const IfStmt*>(n);
      // has_else decides, not the length of the list: an empty "else { }" still prints " []",
      // while a missing else prints nothing.
      return "(if " + Dump(s->cond) + " " + DumpList(s->then) +
             (s->has_else ? " " + DumpList(s->els) : "") + ")";
    }
    case NodeKind::kWhileStmt: {
      auto* s = static_cast<const WhileStmt*>(n);
      return "(while " + Dump(s->cond) + " " + DumpList(s->body) + ")";
    }
    case NodeKind::kForStmt: {
      auto* s = static_cast<const ForStmt*>(n);
      return "(for " + Dump(s->init) + " " + Dump(s->cond) + " " + Dump(s->update) + " " +
             DumpList(s->body) + ")";
    }
    case NodeKind::kForOfStmt: {
      auto* s = static_cast<const ForOfStmt*>(n);
      return "(forof " + s->name.text + " " + Dump(s->iter) + " " + DumpList(s->body) + ")";
    }
    case NodeKind::kTryStmt: {
      auto* s = static_cast<const TryStmt*>(n);
      std::string out = "(try " + DumpList(s->body);
      // A catch without a variable has an empty name and prints as "catch()".
      if (s->has_catch) out += " catch(" + s->catch_var.text + ") " + DumpList(s->catch_body);
      if (s->has_finally) out += " finally " + DumpList(s->finally_body);
      return out + ")";
    }
    case NodeKind::kThrowStmt:
      return "(throw " + Dump(static_cast<const ThrowStmt*>(n)->val) + ")";
    case NodeKind::kBreakStmt:
      return "(break)";
    case NodeKind::kContinueStmt:
      return "(continue)";
    case NodeKind::kBlockStmt:
      return "(block " + DumpList(static_cast<const BlockStmt*>(n)->body) + ")";
    case NodeKind::kExprStmt:
      // The statement wrapper leaves no trace, so an expression reads the same as a statement and
      // as an operand.
      return Dump(static_cast<const ExprStmt*>(n)->x);
    case NodeKind::kNumLit:
      return fmt::format("{}", static_cast<const NumLit*>(n)->v);
    case NodeKind::kStrLit:
      return "'" + static_cast<const StrLit*>(n)->v + "'";
    case NodeKind::kBoolLit:
      return static_cast<const BoolLit*>(n)->v ? "true" : "false";
    case NodeKind::kNullLit:
      return "null";
    case NodeKind::kTemplateLit: {
      auto* t = static_cast<const TemplateLit*>(n);
      std::string out = "(tpl";
      // A template has one more text piece than it has expressions, hence the bound check on
      // exprs: "`a${x}b${y}`" has the pieces 'a', 'b' and '' around x and y, and the last piece
      // prints alone.
      for (size_t i = 0; i < t->quasis.size(); ++i) {
        out += " '" + t->quasis[i] + "'";
        if (i < t->exprs.size()) out += " " + Dump(t->exprs[i]);
      }
      return out + ")";
    }
    case NodeKind::kArrayLit:
      return "(array " + DumpList(static_cast<const ArrayLit*>(n)->elems) + ")";
    case NodeKind::kObjectLit: {
      auto* o = static_cast<const ObjectLit*>(n);
      std::string out = "(object";
      // Keys and values are parallel lists matched by index. Quoted keys print without their
      // quotes, so 'b c': 2 reads "b c:2".
      for (size_t i = 0; i < o->keys.size(); ++i) out += " " + o->keys[i] + ":" + Dump(o->vals[i]);
      return out + ")";
    }
    case NodeKind::kIdent:
      return static_cast<const Ident*>(n)->name.text;
    case NodeKind::kUnaryExpr: {
      auto* u = static_cast<const UnaryExpr*>(n);
      return "(" + u->op + " " + Dump(u->x) + ")";
    }
    case NodeKind::kAwaitExpr:
      return "(await " + Dump(static_cast<const AwaitExpr*>(n)->x) + ")";
    case NodeKind::kBinaryExpr:
    case NodeKind::kLogicalExpr: {
      // Both kinds are read through BinaryExpr, so a logical node must stay usable as one. Only
      // the operator tells them apart in the dump.
      auto* b = static_cast<const BinaryExpr*>(n);
      return "(" + b->op + " " + Dump(b->l) + " " + Dump(b->r) + ")";
    }
    case NodeKind::kCondExpr: {
      auto* c = static_cast<const CondExpr*>(n);
      return "(? " + Dump(c->cond) + " " + Dump(c->then) + " " + Dump(c->els) + ")";
    }
    case NodeKind::kAssignExpr: {
      auto* a = static_cast<const AssignExpr*>(n);
      // The target is a plain name, not a node. Increments come out as compound assignments: "x--"
      // dumps as "(+= x -1)".
      return "(" + a->op + " " + a->name.text + " " + Dump(a->x) + ")";
    }
    case NodeKind::kMemberExpr: {
      auto* m = static_cast<const MemberExpr*>(n);
      // The std::string is needed because two character pointers cannot be joined with +. An empty
      // prop prints as nothing, as in "(. a )" for the callee of "a?.(1)".
      return "(" + std::string(m->opt ? "?." : ".") + " " + Dump(m->obj) + " " + m->prop + ")";
    }
    case NodeKind::kIndexExpr: {
      auto* i = static_cast<const IndexExpr*>(n);
      return "(idx " + Dump(i->obj) + " " + Dump(i->idx) + ")";
    }
    case NodeKind::kCallExpr: {
      auto* c = static_cast<const CallExpr*>(n);
      return "(call " + Dump(c->fn) + " " + DumpList(c->args) + ")";
    }
  }
  // Reached only by a kind that has no case above.
  return "?";
}

// The tree is a local of the lambda, so it is parsed, dumped and freed on the large stack.
// RunOnLargeStack returns only after the lambda has ended, which makes the captured `out` ready to
// read. A thread that could not be started shows up as "ERR" too, and so fails the comparison.
std::string ParseText(const std::string& src) {
  std::string out;
  base::Status ran = RunOnLargeStack([&] {
    auto p = Parse(src);
    out = p ? DumpList((*p)->stmts) : "ERR " + p.error().Message();
  });
  return ran ? out : "ERR " + ran.error().Message();
}

// Writes each token as type:text@line, with "${" after the text when the piece is followed by an
// interpolation. For example "`a${x}b`" gives "3:a${@1 4:x@1 5:}@1 7:b@1 0:@1". The end token is
// printed as well, so even empty input yields "0:@1".
std::string LexText(const std::string& src) {
  ParseBudget budget({});
  auto toks = Lex(src, budget);
  if (!toks) return "ERR " + toks.error().Message();
  std::string out;
  for (const Tok& t : toks->list) {
    if (!out.empty()) out += " ";
    out += fmt::format("{}:{}{}@{}", static_cast<int>(t.type), t.val, t.open ? "${" : "", t.line);
  }
  return out;
}

// One row of a table: a script and the exact text expected for it. The Errors test leaves out the
// "ERR " prefix in `want` and adds it when comparing.
struct Case {
  const char* src;
  const char* want;
};

TEST(LexerTest, Tokens) {
  // Kinds: 0 EOF, 1 num, 2 str, 3 template, 4 ident, 5 punct, 6 keyword, 7 rest of a template.
  // A template piece followed by an interpolation ends in "${".
  const Case cases[] = {
      {"", "0:@1"},
      {"// c\n/* x\n */\n", "0:@4"},
      {"a\n\nb", "4:a@1 4:b@3 0:@3"},
      {"x /* open", "4:x@1 0:@1"},
      {"a===b", "4:a@1 5:===@1 4:b@1 0:@1"},
      {"a=>b", "4:a@1 5:=>@1 4:b@1 0:@1"},
      {"x?.5:1", "4:x@1 5:?.@1 1:5@1 5::@1 1:1@1 0:@1"},
      {".5 5. 1e-3 5-3", "1:.5@1 1:5.@1 1:1e-3@1 1:5@1 5:-@1 1:3@1 0:@1"},
      {"3px 0x1F", "1:3@1 4:px@1 1:0@1 4:x1F@1 0:@1"},
      {"'a\\tb' '\\q'", "2:a\tb@1 2:q@1 0:@1"},
      {"'a\\\nb' c", "2:ab@1 4:c@2 0:@2"},
      {"`a${x}b`", "3:a${@1 4:x@1 5:}@1 7:b@1 0:@1"},
      {"`a{b}`", "3:a{b}@1 0:@1"},
      {"`${a}${b}`", "3:${@1 4:a@1 5:}@1 7:${@1 4:b@1 5:}@1 7:@1 0:@1"},
      {"`${ {k: 1}.k }`", "3:${@1 5:{@1 4:k@1 5::@1 1:1@1 5:}@1 5:.@1 4:k@1 5:}@1 7:@1 0:@1"},
      {"`${`${a}`}`", "3:${@1 3:${@1 4:a@1 5:}@1 7:@1 5:}@1 7:@1 0:@1"},
      {"`${'}'}`", "3:${@1 2:}@1 5:}@1 7:@1 0:@1"},
      {"`x\\`y\\${a}\\n\\q`", "3:x`y${a}\nq@1 0:@1"},
      {"`a\nb${\nc}\nd` e", "3:a\nb${@1 4:c@3 5:}@3 7:\nd@3 4:e@4 0:@4"},
      {"iffy if Undefined", "4:iffy@1 6:if@1 4:Undefined@1 0:@1"},
      {"名字 a1 1a", "4:名字@1 4:a1@1 1:1@1 4:a@1 0:@1"},
      {"a %= b", "4:a@1 5:%@1 5:=@1 4:b@1 0:@1"},
      {"1e-400", "1:1e-400@1 0:@1"},
      {"1.2.3", "ERR js: line 1: bad number \"1.2.3\""},
      {"\n1e400", "ERR js: line 2: bad number \"1e400\""},
      {"#", "ERR js: line 1: unexpected character \"#\""},
      {"\f", "ERR js: line 1: unexpected character \"\\f\""},
      {"'abc\nd'", "ERR js: line 1: unterminated string"},
      {"'abc", "ERR js: line 1: unterminated string"},
      {"'abc\\", "ERR js: line 1: unterminated escape"},
      {"`abc\n\n", "ERR js: line 3: unterminated template literal"},
      {"`a${b\n", "ERR js: line 2: unterminated template literal"},
      {"`a${b}", "ERR js: line 1: unterminated template literal"},
      {"`a\\", "ERR js: line 1: unterminated template literal"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the script is printed to show which
  // row failed.
  for (const Case& c : cases) EXPECT_EQ(LexText(c.src), c.want) << c.src;
}

TEST(ParserTest, Shapes) {
  const Case cases[] = {
      {"", "[]"},
      {"// only\n", "[]"},
      {"let a = 1, b", "[(let a=1 b=_)]"},
      {"x = 1 y = 2", "[(= x 1) (= y 2)]"},
      {"if (a) { } else if (b) { } else { }", "[(if a [] [(if b [] [])])]"},
      {"for (const x of xs) {}", "[(forof x xs [])]"},
      {"for (const i = 0; i < 3; i++) {}", "[(for (let i=0) (< i 3) (+= i 1) [])]"},
      {"for (;;) {}", "[(for _ _ _ [])]"},
      {"return\nx", "[(return _) x]"},
      {"return;", "[(return _)]"},
      {"{ return }", "[(block [(return _)])]"},
      {"throw\nError('x')", "[(throw (call Error ['x']))]"},
      {"try {} catch {}", "[(try [] catch() [])]"},
      {"try {} finally {}", "[(try [] finally [])]"},
      {"function f(a b) {}", "[(func f (a b) [])]"},
      {"1 + 2 * 3", "[(+ 1 (* 2 3))]"},
      {"2 ** 3 ** 2", "[(** (** 2 3) 2)]"},
      {"2 * 3 ** 2", "[(** (* 2 3) 2)]"},
      {"-2 ** 2", "[(** (- 2) 2)]"},
      {"a ?? b || c", "[(?? a (|| b c))]"},
      {"a || b ?? c", "[(?? (|| a b) c)]"},
      {"a || b ? c : d", "[(? (|| a b) c d)]"},
      {"a ? b : c ? d : e", "[(? a b (? c d e))]"},
      {"x = a ? b : c", "[(= x (? a b c))]"},
      {"a = b = 1", "[(= a (= b 1))]"},
      {"(a) = 1", "[(= a 1)]"},
      {"++x; x--", "[(+= x 1) (+= x -1)]"},
      {"x\n++y", "[(+= x 1) y]"},
      {"x => x * 2", "[(arrow (x) (* x 2))]"},
      {"(a, b) => a + b", "[(arrow (a b) (+ a b))]"},
      {"() => {}", "[(arrow () [])]"},
      {"async x => x", "[(arrow async (x) x)]"},
      {"async (a) => { return a }", "[(arrow async (a) [(return a)])]"},
      {"x = function (a) { }", "[(= x (arrow (a) []))]"},
      {"new Foo(1, 2)", "[(call Foo [1 2])]"},
      {"a?.b", "[(?. a b)]"},
      {"a?.(1)", "[(call (. a ) [1])]"},
      {"o.if", "[(. o if)]"},
      {"({a: 1, 'b c': 2, if: 3})", "[(object a:1 b c:2 if:3)]"},
      {"[1 2 3]", "[(array [1 2 3])]"},
      {"f(1 2)", "[(call f [1 2])]"},
      {"`a${x}b${y}`", "[(tpl 'a' x 'b' y '')]"},
      {"`${}`", "[(tpl '' null '')]"},
      {"`${a; b}`", "[(tpl '' a '')]"},
      {"`${ ({k: 1}).k }`", "[(tpl '' (. (object k:1) k) '')]"},
      {"`a${`b${c}`}d`", "[(tpl 'a' (tpl 'b' c '') 'd')]"},
      {"`${ \"}\" }`", "[(tpl '' '}' '')]"},
      {"class A {}", "[class A (block [])]"},
      {"typeof x; await y", "[(typeof x) (await y)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseText(c.src), c.want) << c.src;
}

TEST(ParserTest, Errors) {
  const Case cases[] = {
      {"let x = 1;;", "js: line 1: unexpected token \";\""},
      {"if (a) {};", "js: line 1: unexpected token \";\""},
      {"function f() {};", "js: line 1: unexpected token \";\""},
      {"if (a) b = 1", "js: line 1: expected \"{\", got \"b\""},
      {"for (x of xs) {}", "js: line 1: expected \";\", got \"of\""},
      {"for (const k in o) {}", "js: line 1: expected \";\", got \"in\""},
      {"for (let [a, b] of xs) {}", "js: line 1: expected identifier, got \"[\""},
      {"return", "js: line 1: unexpected token \"\""},
      {"try {}\nx", "js: line 2: try requires catch or finally"},
      {"try {} catch (1\n) {}", "js: line 2: catch variable expected"},
      {"function (a) {}", "js: line 1: function name expected"},
      {"function", "js: line 1: function name expected"},
      {"async function f() {}", "js: line 1: unexpected 'async'"},
      {"function f(a = 1) {}", "js: line 1: parameter name expected, got \"=\""},
      {"let 1\nx", "js: line 2: expected identifier in declaration, got \"1\""},
      {"let", "js: line 1: expected identifier in declaration, got \"\""},
      {"a.b = 1", "js: line 1: assignment target must be an identifier"},
      {"a[0] = 1", "js: line 1: assignment target must be an identifier"},
      {"a = b + c += 1", "js: line 1: assignment target must be an identifier"},
      {"b + c += 1", "js: line 1: unexpected token \"+=\""},
      {"1++", "js: line 1: ++ expects an identifier"},
      {"++1", "js: line 1: ++/-- expects an identifier"},
      {"++a.b", "js: line 1: unexpected token \".\""},
      {"i++ ++", "js: line 1: ++ expects an identifier"},
      {"(a, b)", "js: line 1: expected \")\", got \",\""},
      {"x = (a", "js: line 1: expected \")\", got \"\""},
      {"o.'x'", "js: line 1: property name expected after '.', got \"x\""},
      {"{a: 1}", "js: line 1: unexpected token \":\""},
      {"({a})", "js: line 1: expected \":\", got \"}\""},
      {"({1: 2})", "js: line 1: object key expected, got \"1\""},
      {"[1,,2]", "js: line 1: unexpected token \",\""},
      {"f(a,,b)", "js: line 1: unexpected token \",\""},
      {"f(a", "js: line 1: unterminated call arguments"},
      {"[1", "js: line 1: unterminated array literal"},
      {"({a: 1", "js: line 1: unterminated object literal"},
      {"{", "js: line 1: unexpected end of input in block"},
      {"x = function f() {}", "js: line 1: expected \"(\", got \"f\""},
      {"`${if (a) {}}`", "js: line 1: template expression must be an expression"},
      {"\n\n`${a +}`", "js: line 3: unexpected token \"}\""},
      {"`${ \\{ }`", "js: line 1: unexpected character \"\\\\\""},
      {"`${return}`", "js: line 1: template expression must be an expression"},
      {"a & b", "js: line 1: unexpected token \"&\""},
      {"switch (x) { case 1: }", "js: line 1: unexpected token \":\""},
      {"do { } while (c);", "js: line 1: expected \"{\", got \";\""},
      {"let of = 1", "js: line 1: expected identifier in declaration, got \"of\""},
      {"x = a?.", "js: line 1: property name expected after '?.'"},
      {"`${ {k: 1}.k }`", "js: line 1: unexpected token \":\""},
      {"x = const", "js: line 1: unexpected keyword \"const\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseText(c.src), std::string("ERR ") + c.want) << c.src;
}

// The tree holds the claim of its memory; what only parsing needed is given back when it is done.
TEST(ParserTest, TheTreeHoldsItsMemoryClaim) {
  // Made by hand and given up by Release at the end, so it must outlive both the binding and the
  // tree in the inner block.
  MemAccount* account = MemAccount::New(int64_t{1} << 30);
  {
    // Declared before the program, so it is destroyed after it: the tree gives back its claim
    // while the account is still bound.
    MemBinding bound(account);
    std::string src = "let a = [";
    // The array is long but flat, so parsing it directly on the test's own stack is fine. The
    // trailing comma that the loop leaves is accepted.
    for (int i = 0; i < 10000; ++i) src += "1,";
    auto p = Parse(src + "]");
    ASSERT_TRUE(p);
    // A lower bound from the 10000 number nodes alone; the list that holds them comes on top.
    EXPECT_GT(account->Used(), 10000 * int64_t{sizeof(NumLit)});
  }
  EXPECT_EQ(account->Used(), 0);
  account->Release();
}

// Tests both sides of the limit. 3332 pairs of parentheses pass and 3333 do not, which comes to
// about three counted levels per pair, since 10000 / 3333 is just over 3. A change in how the
// parser counts levels moves this boundary, and these numbers with it.
TEST(ParserTest, NestingLimit) {
  auto nested = [](int n) { return std::string(n, '(') + "a" + std::string(n, ')'); };
  EXPECT_EQ(ParseText(nested(3332)), "[a]");
  EXPECT_EQ(ParseText(nested(3333)), "ERR js: line 1: syntax nesting too deep (>10000)");
  // Blocks and templates nest on the stack as well and are bounded the same way.
  std::string blocks = std::string(20000, '{') + std::string(20000, '}');
  EXPECT_EQ(ParseText(blocks), "ERR js: line 1: syntax nesting too deep (>10000)");
  // Builds from the inside out: one round turns a into "`${a}`", and the next wraps that whole
  // text again.
  auto templates = [](int n) {
    std::string t = "a";
    for (int i = 0; i < n; ++i) t = "`${" + t + "}`";
    return t;
  };
  EXPECT_EQ(ParseText(templates(2)), "[(tpl '' (tpl '' a '') '')]");
  // Eight characters are exactly "[(tpl ''", enough to tell a tree from an error.
  EXPECT_EQ(ParseText(templates(3332)).substr(0, 8), "[(tpl ''");
  // (Only the start of a dump: a whole one would hide the failure.)
  EXPECT_EQ(ParseText(templates(3333)).substr(0, 80),
            "ERR js: line 1: syntax nesting too deep (>10000)");
  // A long flat operator chain is not nesting.
  std::string chain = "a";
  // The chain has 100000 operators, ten times the nesting limit, so it would fail if each operator
  // counted as a level.
  for (int i = 0; i < 100000; ++i) chain += "+a";
  bool ok = false;
  // Only success is recorded. A dump would recurse once for each operator, and the result is freed
  // inside the lambda, on the large stack.
  ASSERT_TRUE(RunOnLargeStack([&] { ok = Parse(chain).has_value(); }));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace vyx::js
