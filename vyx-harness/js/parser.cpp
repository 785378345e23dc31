/*
 * Turns script text into a Program by recursive descent. Parse lexes the whole source first, then
 * Parser walks the token list: statement rules call Expr, which joins operands by precedence and
 * reads them through Unary, Postfix and Primary. The arena of the Program owns the nodes, and the
 * links between them are plain pointers. The rules share one position, pos_, and on success leave
 * it at the first token they did not read. The first error ends the parse, and no Program is
 * returned. A last pass over the arena marks the functions whose parameter names are distinct.
 */
#include "vyx-harness/js/parser.h"

#include <optional>
#include <unordered_set>

#include "base/text.h"
#include "vyx-harness/js/lexer.h"
#include "vyx-harness/js/parse_budget.h"
#include "vyx-harness/js/value.h"

namespace vyx::js {

namespace {

// A higher number binds tighter. 0 means no binary operator and ends the loop in Expr; real levels
// start at 1, which leaves 0 as the min_prec that also lets assignment in.
int BinPrec(std::string_view op) {
  if (op == "??") return 1;
  if (op == "||") return 2;
  if (op == "&&") return 3;
  if (op == "==" || op == "!=" || op == "===" || op == "!==") return 4;
  if (op == "<" || op == ">" || op == "<=" || op == ">=") return 5;
  if (op == "+" || op == "-") return 6;
  if (op == "*" || op == "/" || op == "%" || op == "**") return 7;
  return 0;
}

using NodeResult = base::Result<Node*>;

// Reads the tokens front to back; at a "(" it looks ahead only across what an arrow function's
// parameter list could hold, so parsing takes time and memory in proportion to the script. Every
// node, list and text of the tree is claimed on the program's memory claim before it is made.
class Parser {
 public:
  Parser(Tokens toks, Program* prog, ParseBudget& budget)
      : toks_(std::move(toks)), prog_(prog), budget_(budget) {}

  // The list must end in a kEOF token: Cur() reads without a bounds check, and this loop stops
  // only there.
  base::Status ParseInto(NodeList* out) {
    while (Cur().type != TokType::kEOF) {
      VYX_ASSIGN_OR_RETURN(Node * s, Statement());
      VYX_RETURN_IF_ERROR(Push(*out, s));
    }
    return base::Ok();
  }

 private:
  // Claims first, then allocates, then hands the node to the arena. The raw pointer stays good
  // when the arena grows, since only the unique_ptr moves. If the push fails, n still owns the
  // node and frees it.
  template <typename T, typename... A>
  base::Result<T*> Make(A&&... a) {
    VYX_RETURN_IF_ERROR(budget_.Tick());
    VYX_RETURN_IF_ERROR(budget_.Claim(prog_->claim, sizeof(T) + ParseBudget::kAllocOverhead));
    auto n = std::make_unique<T>(std::forward<A>(a)...);
    T* raw = n.get();
    VYX_RETURN_IF_ERROR(Push(prog_->arena, std::move(n)));
    return raw;
  }
  template <typename T, typename X>
  base::Status Push(std::vector<T>& list, X&& item) {
    return budget_.Push(prog_->claim, list, std::forward<X>(item));
  }
  // A copy of a token's text for the tree.
  base::Result<std::string> Keep(const std::string& text) {
    VYX_RETURN_IF_ERROR(budget_.Text(prog_->claim, text));
    return text;
  }
  base::Result<Name> NameOf(const std::string& text) {
    VYX_RETURN_IF_ERROR(budget_.Text(prog_->claim, text));
    return Name{text, Env::Hash(text)};
  }

  const std::vector<Tok>& Toks() const { return toks_.list; }
  const Tok& Cur() const { return toks_.list[pos_]; }
  // A look past the end sees the last token, so lookahead needs no bounds check of its own.
  const Tok& At(size_t i) const { return Toks()[std::min(i, Toks().size() - 1)]; }
  // Stays on the end token, so a rule may step over a token before it checks what it was.
  void Next() {
    if (Cur().type != TokType::kEOF) ++pos_;
  }
  bool IsPunct(std::string_view p) const {
    return Cur().type == TokType::kPunct && Cur().val == p;
  }
  bool IsKw(std::string_view k) const {
    return Cur().type == TokType::kKeyword && Cur().val == k;
  }
  // Semicolons are optional, even within one line: a b reads as two statements.
  void ConsumeSemi() {
    if (IsPunct(";")) Next();
  }
  // The line is that of the current token. Where a rule has already stepped over the bad token,
  // that is the line of the one after it.
  template <typename... Args>
  tl::unexpected<base::Error> Errf(fmt::format_string<Args...> f, Args&&... args) const {
    return base::Err(base::Error(
        fmt::format("js: line {}: {}", Cur().line, fmt::format(f, std::forward<Args>(args)...))));
  }
  base::Status ExpectPunct(std::string_view p) {
    if (IsPunct(p)) {
      Next();
      return base::Ok();
    }
    return Errf("expected {}, got {}", base::Quote(p), base::Quote(Cur().val));
  }

  // Nesting counter of expr, unary and primary.
  struct Depth {
    explicit Depth(int* d) : d_(d) {}
    ~Depth() {
      if (d_) --*d_;
    }
    int* d_;
  };
  // A failed call leaves the counter as it was, so the Depth guard may be made only after success;
  // made earlier, it would take off a level that was not added.
  base::Status Enter(int* counter) {
    if (*counter + 1 > kMaxSyntaxNesting) {
      return Errf("syntax nesting too deep (>{})", kMaxSyntaxNesting);
    }
    ++*counter;
    return base::Ok();
  }

  // ---- statements ----

  NodeResult Statement() {
    // This reference stays good across Next(): the token list does not change while the parser
    // runs, only pos_ does.
    const Tok& t = Cur();
    if (t.type == TokType::kKeyword) {
      const std::string& k = t.val;
      if (k == "if") return IfStmtRule();
      if (k == "for") return ForStmtRule();
      if (k == "while") return WhileStmtRule();
      if (k == "try") return TryStmtRule();
      if (k == "function") return FuncDeclStmt();
      if (k == "return") return ReturnStmtRule(t.line);
      if (k == "var" || k == "let" || k == "const") {
        std::string kind = k;
        Next();
        VYX_ASSIGN_OR_RETURN(Node * d, VarDeclInit(kind, "expected identifier in declaration"));
        ConsumeSemi();
        return d;
      }
      if (k == "throw") {
        Next();
        VYX_ASSIGN_OR_RETURN(auto* s, Make<ThrowStmt>());
        VYX_ASSIGN_OR_RETURN(s->val, Expr(0));
        ConsumeSemi();
        return s;
      }
      if (k == "break" || k == "continue") {
        NodeKind nk = k == "break" ? NodeKind::kBreakStmt : NodeKind::kContinueStmt;
        Next();
        ConsumeSemi();
        VYX_ASSIGN_OR_RETURN(Node * s, Make<SimpleStmt>(nk));
        return s;
      }
    }
    if (IsPunct("{")) {
      VYX_ASSIGN_OR_RETURN(auto* b, Make<BlockStmt>());
      VYX_RETURN_IF_ERROR(Block(&b->body));
      return b;
    }
    VYX_ASSIGN_OR_RETURN(auto* s, Make<ExprStmt>());
    VYX_ASSIGN_OR_RETURN(s->x, Expr(0));
    ConsumeSemi();
    return s;
  }

  // The braces are required, also for the bodies of if, loops, try and functions: if (a) b; fails
  // here with a message that { was expected.
  base::Status Block(NodeList* out) {
    VYX_RETURN_IF_ERROR(ExpectPunct("{"));
    VYX_RETURN_IF_ERROR(Enter(&outer_));
    Depth guard(&outer_);
    while (!IsPunct("}")) {
      if (Cur().type == TokType::kEOF) return Errf("unexpected end of input in block");
      VYX_ASSIGN_OR_RETURN(Node * s, Statement());
      VYX_RETURN_IF_ERROR(Push(*out, s));
    }
    Next();
    return base::Ok();
  }

  // The declaring keyword is already read. The closing semicolon is left to the caller, because it
  // is optional after a statement but required in a for head.
  NodeResult VarDeclInit(const std::string& kind, std::string_view msg) {
    VYX_ASSIGN_OR_RETURN(auto* d, Make<VarDecl>());
    d->decl_kind = kind;
    for (;;) {
      Tok t = Cur();
      Next();
      if (t.type != TokType::kIdent) return Errf("{}, got {}", msg, base::Quote(t.val));
      InitDecl init;
      VYX_ASSIGN_OR_RETURN(init.name, NameOf(t.val));
      if (IsPunct("=")) {
        Next();
        VYX_ASSIGN_OR_RETURN(init.val, Expr(0));
      }
      VYX_RETURN_IF_ERROR(Push(d->inits, std::move(init)));
      // No operator level holds the comma, so Expr stops at it: let a = 1, b gives two entries,
      // the second without a value.
      if (!IsPunct(",")) return d;
      Next();
    }
  }

  NodeResult IfStmtRule() {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* s, Make<IfStmt>());
    VYX_RETURN_IF_ERROR(ExpectPunct("("));
    VYX_ASSIGN_OR_RETURN(s->cond, Expr(0));
    VYX_RETURN_IF_ERROR(ExpectPunct(")"));
    VYX_RETURN_IF_ERROR(Block(&s->then));
    if (IsKw("else")) {
      Next();
      s->has_else = true;
      if (IsKw("if")) {
        // A chain of else if recurses through Statement without a Block around each link, so each
        // link is counted here. The nested if becomes the only statement in els.
        VYX_RETURN_IF_ERROR(Enter(&outer_));
        Depth guard(&outer_);
        VYX_ASSIGN_OR_RETURN(Node * nested, Statement());
        VYX_RETURN_IF_ERROR(Push(s->els, nested));
      } else {
        VYX_RETURN_IF_ERROR(Block(&s->els));
      }
    }
    return s;
  }

  NodeResult WhileStmtRule() {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* s, Make<WhileStmt>());
    VYX_RETURN_IF_ERROR(ExpectPunct("("));
    VYX_ASSIGN_OR_RETURN(s->cond, Expr(0));
    VYX_RETURN_IF_ERROR(ExpectPunct(")"));
    VYX_RETURN_IF_ERROR(Block(&s->body));
    s->fresh_scope = DeclaresNames(s->body);
    return s;
  }

  // Whether the statements make block declarations (let, const, function) in the scope they run
  // in, also in `if` branches, which make no scope of their own. A `var` is the loop's.
  static bool DeclaresNames(const NodeList& stmts) {
    // Bare blocks and inner loops are passed over. A loop body of if (y) { let z = 1; } gives
    // true, while the same let in a bare block inside the loop gives false.
    for (const Node* n : stmts) {
      if (n->kind == NodeKind::kFuncDecl) return true;
      if (n->kind == NodeKind::kVarDecl && static_cast<const VarDecl*>(n)->decl_kind != "var") return true;
      if (n->kind == NodeKind::kIfStmt) {
        const auto* i = static_cast<const IfStmt*>(n);
        if (DeclaresNames(i->then) || DeclaresNames(i->els)) return true;
      }
    }
    return false;
  }

  bool IsDeclKw(const Tok& t) const {
    return t.type == TokType::kKeyword && (t.val == "const" || t.val == "let" || t.val == "var");
  }

  NodeResult ForStmtRule() {
    Next();
    VYX_RETURN_IF_ERROR(ExpectPunct("("));
    // for (const x of xs) shows itself by its first three tokens after the parenthesis. Without a
    // declaration keyword, as in for (x of xs), the plain form below is tried instead.
    if (IsDeclKw(Cur()) && At(pos_ + 1).type == TokType::kIdent &&
        At(pos_ + 2).type == TokType::kKeyword && At(pos_ + 2).val == "of") {
      VYX_ASSIGN_OR_RETURN(auto* s, Make<ForOfStmt>());
      VYX_ASSIGN_OR_RETURN(s->name, NameOf(At(pos_ + 1).val));
      Next();
      Next();
      Next();
      VYX_ASSIGN_OR_RETURN(s->iter, Expr(0));
      VYX_RETURN_IF_ERROR(ExpectPunct(")"));
      VYX_RETURN_IF_ERROR(Block(&s->body));
      return s;
    }
    VYX_ASSIGN_OR_RETURN(auto* s, Make<ForStmt>());
    // Each part of the head may be empty, and its field is then left as Make set it: for (;;)
    // needs only the two semicolons.
    if (!IsPunct(";")) {
      if (IsDeclKw(Cur())) {
        Next();
        VYX_ASSIGN_OR_RETURN(s->init, VarDeclInit("let", "expected identifier"));
      } else {
        VYX_ASSIGN_OR_RETURN(auto* e, Make<ExprStmt>());
        VYX_ASSIGN_OR_RETURN(e->x, Expr(0));
        s->init = e;
      }
    }
    VYX_RETURN_IF_ERROR(ExpectPunct(";"));
    if (!IsPunct(";")) {
      VYX_ASSIGN_OR_RETURN(s->cond, Expr(0));
    }
    VYX_RETURN_IF_ERROR(ExpectPunct(";"));
    if (!IsPunct(")")) {
      VYX_ASSIGN_OR_RETURN(s->update, Expr(0));
    }
    VYX_RETURN_IF_ERROR(ExpectPunct(")"));
    VYX_RETURN_IF_ERROR(Block(&s->body));
    return s;
  }

  NodeResult ReturnStmtRule(int line) {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* s, Make<ReturnStmt>());
    if (IsPunct(";")) {
      Next();
      return s;
    }
    // A value has to start on the same line as return. When a line break follows return and then
    // x, the return has no value and x is the next statement.
    if (IsPunct("}") || Cur().line > line) return s;
    VYX_ASSIGN_OR_RETURN(s->val, Expr(0));
    ConsumeSemi();
    return s;
  }

  NodeResult TryStmtRule() {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* s, Make<TryStmt>());
    VYX_RETURN_IF_ERROR(Block(&s->body));
    if (IsKw("catch")) {
      Next();
      if (IsPunct("(")) {
        Next();
        Tok t = Cur();
        Next();
        if (t.type != TokType::kIdent) return Errf("catch variable expected");
        VYX_ASSIGN_OR_RETURN(s->catch_var, NameOf(t.val));
        VYX_RETURN_IF_ERROR(ExpectPunct(")"));
      }
      s->has_catch = true;
      VYX_RETURN_IF_ERROR(Block(&s->catch_body));
    }
    if (IsKw("finally")) {
      Next();
      s->has_finally = true;
      VYX_RETURN_IF_ERROR(Block(&s->finally_body));
    }
    if (!s->has_catch && !s->has_finally) return Errf("try requires catch or finally");
    return s;
  }

  NodeResult FuncDeclStmt() {
    Next();
    Tok t = Cur();
    Next();
    if (t.type != TokType::kIdent) return Errf("function name expected");
    VYX_ASSIGN_OR_RETURN(auto* f, Make<FuncNode>(NodeKind::kFuncDecl));
    VYX_ASSIGN_OR_RETURN(f->name, NameOf(t.val));
    VYX_RETURN_IF_ERROR(ParamList(&f->params));
    VYX_RETURN_IF_ERROR(Block(&f->body));
    return f;
  }

  // Takes plain names only, with no defaults or patterns. The commas may be left out or trail: (a
  // b) and (a, b,) both give two names. ArrowParamsAt must accept the same lists, or an arrow
  // function would be taken for something else.
  base::Status ParamList(std::vector<Name>* out) {
    VYX_RETURN_IF_ERROR(ExpectPunct("("));
    while (!IsPunct(")")) {
      Tok t = Cur();
      Next();
      if (t.type != TokType::kIdent) {
        return Errf("parameter name expected, got {}", base::Quote(t.val));
      }
      VYX_ASSIGN_OR_RETURN(Name name, NameOf(t.val));
      VYX_RETURN_IF_ERROR(Push(*out, std::move(name)));
      if (IsPunct(",")) Next();
    }
    Next();
    return base::Ok();
  }

  // ---- expressions ----

  NodeResult Expr(int min_prec) {
    // Precedence climbing: min_prec is the weakest operator level this call may take. In 1 + 2 * 3
    // the + has level 6, so its right side is read by Expr(7), which takes 2 * 3 whole. In 8 - 2 -
    // 1 that Expr(7) stops at the second -, and the loop makes (8 - 2) - 1. Such a chain is built
    // by the loop, so its length doesn't add to the nesting count.
    VYX_RETURN_IF_ERROR(Enter(&depth_));
    Depth guard(&depth_);
    VYX_ASSIGN_OR_RETURN(Node * left, Unary());
    // Assignment is looked for only in a full expression, and before the binary operators. The
    // right side is a full expression again, so a = b = 1 reads as a = (b = 1).
    if (min_prec == 0) {
      for (std::string_view op : {"=", "+=", "-=", "*=", "/="}) {
        if (!IsPunct(op)) continue;
        if (left->kind != NodeKind::kIdent) return Errf("assignment target must be an identifier");
        Next();
        VYX_ASSIGN_OR_RETURN(auto* a, Make<AssignExpr>());
        a->op = std::string(op);
        a->name = static_cast<Ident*>(left)->name;
        VYX_ASSIGN_OR_RETURN(a->x, Expr(0));
        left = a;
      }
    }
    for (;;) {
      int p = Cur().type == TokType::kPunct ? BinPrec(Cur().val) : 0;
      if (p > 0 && p >= min_prec) {
        std::string op = Cur().val;
        Next();
        bool logical = op == "&&" || op == "||" || op == "??";
        NodeKind kind = logical ? NodeKind::kLogicalExpr : NodeKind::kBinaryExpr;
        VYX_ASSIGN_OR_RETURN(auto* b, Make<BinaryExpr>(kind));
        b->op = std::move(op);
        b->l = left;
        VYX_ASSIGN_OR_RETURN(b->r, Expr(p + 1));
        left = b;
      } else if (IsPunct("?") && min_prec <= 1) {
        // Right operands are read with min_prec 2 or more and leave the ? alone, so a || b ? c : d
        // tests a || b. The else part is a full expression, so a ? b : c ? d : e nests to the
        // right.
        Next();
        VYX_ASSIGN_OR_RETURN(auto* c, Make<CondExpr>());
        c->cond = left;
        VYX_ASSIGN_OR_RETURN(c->then, Expr(0));
        VYX_RETURN_IF_ERROR(ExpectPunct(":"));
        VYX_ASSIGN_OR_RETURN(c->els, Expr(0));
        left = c;
      } else {
        return left;
      }
    }
  }

  // Rewrites the step as an assignment: x++ becomes x += 1 and x-- becomes x += -1.
  NodeResult IncDec(const Name& name, double by) {
    VYX_ASSIGN_OR_RETURN(auto* a, Make<AssignExpr>());
    a->op = "+=";
    a->name = name;
    VYX_ASSIGN_OR_RETURN(auto* n, Make<NumLit>());
    n->v = by;
    a->x = n;
    return a;
  }

  // Prefix operators recurse into Unary and end in Postfix, so they bind looser than member access
  // and calls but tighter than binary operators: -a.b * c is (-(a.b)) * c.
  NodeResult Unary() {
    VYX_RETURN_IF_ERROR(Enter(&depth_));
    Depth guard(&depth_);
    const Tok& t = Cur();
    if (t.type == TokType::kPunct) {
      if (t.val == "!" || t.val == "-" || t.val == "+" || t.val == "~") {
        VYX_ASSIGN_OR_RETURN(auto* u, Make<UnaryExpr>());
        u->op = t.val;
        Next();
        VYX_ASSIGN_OR_RETURN(u->x, Unary());
        return u;
      }
      if (t.val == "++" || t.val == "--") {
        double by = t.val == "++" ? 1 : -1;
        Next();
        if (Cur().type != TokType::kIdent) return Errf("++/-- expects an identifier");
        VYX_ASSIGN_OR_RETURN(Name name, NameOf(Cur().val));
        Next();
        return IncDec(name, by);
      }
    } else if (t.type == TokType::kKeyword) {
      if (t.val == "await") {
        Next();
        VYX_ASSIGN_OR_RETURN(auto* a, Make<AwaitExpr>());
        VYX_ASSIGN_OR_RETURN(a->x, Unary());
        return a;
      }
      if (t.val == "typeof") {
        Next();
        VYX_ASSIGN_OR_RETURN(auto* u, Make<UnaryExpr>());
        u->op = "typeof";
        VYX_ASSIGN_OR_RETURN(u->x, Unary());
        return u;
      }
      if (t.val == "new") {
        // The word is dropped: new Foo(1) gives the same tree as Foo(1).
        Next();
        return Unary();
      }
    }
    return Postfix();
  }

  NodeResult Postfix() {
    // Each round of the loop wraps what was read so far, so a.b[0](c) is a call on an index on a
    // member of a. Line breaks are not looked at: a ( or [ at the start of the next line continues
    // the expression unless a semicolon comes between.
    VYX_ASSIGN_OR_RETURN(Node * x, Primary());
    for (;;) {
      if (IsPunct(".")) {
        Next();
        Tok t = Cur();
        Next();
        // Keywords are allowed as property names, since the dot leaves no doubt: p.catch and
        // p.finally are read.
        if (t.type != TokType::kIdent && t.type != TokType::kKeyword) {
          return Errf("property name expected after '.', got {}", base::Quote(t.val));
        }
        VYX_ASSIGN_OR_RETURN(auto* m, Make<MemberExpr>());
        m->obj = x;
        VYX_ASSIGN_OR_RETURN(m->prop, Keep(t.val));
        x = m;
      } else if (IsPunct("?.")) {
        Next();
        VYX_ASSIGN_OR_RETURN(auto* m, Make<MemberExpr>());
        m->obj = x;
        if (IsPunct("(")) {
          VYX_ASSIGN_OR_RETURN(auto* c, Make<CallExpr>());
          c->fn = m;
          VYX_RETURN_IF_ERROR(Args(&c->args));
          x = c;
        } else {
          if (Cur().type == TokType::kEOF) return Errf("property name expected after '?.'");
          VYX_ASSIGN_OR_RETURN(m->prop, Keep(Cur().val));
          m->opt = true;
          Next();
          x = m;
        }
      } else if (IsPunct("[")) {
        Next();
        VYX_ASSIGN_OR_RETURN(auto* ix, Make<IndexExpr>());
        ix->obj = x;
        VYX_ASSIGN_OR_RETURN(ix->idx, Expr(0));
        VYX_RETURN_IF_ERROR(ExpectPunct("]"));
        x = ix;
      } else if (IsPunct("(")) {
        VYX_ASSIGN_OR_RETURN(auto* c, Make<CallExpr>());
        c->fn = x;
        VYX_RETURN_IF_ERROR(Args(&c->args));
        x = c;
      } else if (IsPunct("++") || IsPunct("--")) {
        std::string op = Cur().val;
        Next();
        if (x->kind != NodeKind::kIdent) return Errf("{} expects an identifier", op);
        VYX_ASSIGN_OR_RETURN(x, IncDec(static_cast<Ident*>(x)->name, op == "++" ? 1 : -1));
      } else {
        return x;
      }
    }
  }

  base::Status Args(NodeList* out) {
    VYX_RETURN_IF_ERROR(ExpectPunct("("));
    while (!IsPunct(")")) {
      if (Cur().type == TokType::kEOF) return Errf("unterminated call arguments");
      VYX_ASSIGN_OR_RETURN(Node * e, Expr(0));
      VYX_RETURN_IF_ERROR(Push(*out, e));
      if (IsPunct(",")) Next();
    }
    Next();
    return base::Ok();
  }

  NodeResult Primary() {
    VYX_RETURN_IF_ERROR(Enter(&depth_));
    Depth guard(&depth_);
    const Tok& t = Cur();
    switch (t.type) {
      case TokType::kNum: {
        VYX_ASSIGN_OR_RETURN(auto* n, Make<NumLit>());
        n->v = ParseNumber(t.val).value_or(0);
        Next();
        return n;
      }
      case TokType::kStr: {
        VYX_ASSIGN_OR_RETURN(auto* s, Make<StrLit>());
        VYX_ASSIGN_OR_RETURN(s->v, Keep(t.val));
        Next();
        return s;
      }
      case TokType::kTemplate:
        return TemplateRule();
      case TokType::kIdent: {
        if (At(pos_ + 1).type == TokType::kPunct && At(pos_ + 1).val == "=>") {
          if (auto r = TryArrow(pos_)) return std::move(*r);
        }
        VYX_ASSIGN_OR_RETURN(auto* id, Make<Ident>());
        VYX_ASSIGN_OR_RETURN(id->name, NameOf(t.val));
        Next();
        return id;
      }
      case TokType::kPunct: {
        if (t.val == "(") {
          // The arrow form has to be tried first, as (a) can start both it and a group. A group
          // makes no node of its own; it shows only in the shape of the tree.
          if (auto r = TryArrow(pos_)) return std::move(*r);
          Next();
          VYX_ASSIGN_OR_RETURN(Node * e, Expr(0));
          VYX_RETURN_IF_ERROR(ExpectPunct(")"));
          return e;
        }
        if (t.val == "[") return ArrayLitRule();
        if (t.val == "{") return ObjectLitRule();
        return Errf("unexpected token {}", base::Quote(t.val));
      }
      case TokType::kKeyword: {
        if (t.val == "null" || t.val == "undefined") {
          Next();
          VYX_ASSIGN_OR_RETURN(Node * n, Make<NullLit>());
          return n;
        }
        if (t.val == "true" || t.val == "false") {
          VYX_ASSIGN_OR_RETURN(auto* b, Make<BoolLit>());
          b->v = t.val == "true";
          Next();
          return b;
        }
        // Here async can only start an arrow function; async function is refused.
        if (t.val == "async") {
          if (auto r = TryArrow(pos_)) return std::move(*r);
          return Errf("unexpected 'async'");
        }
        if (t.val == "function") {
          Next();
          VYX_ASSIGN_OR_RETURN(auto* f, Make<FuncNode>(NodeKind::kArrowFn));
          VYX_RETURN_IF_ERROR(ParamList(&f->params));
          VYX_RETURN_IF_ERROR(Block(&f->body));
          return f;
        }
        return Errf("unexpected keyword {}", base::Quote(t.val));
      }
      default:
        return Errf("unexpected token {}", base::Quote(t.val));
    }
  }

  bool IsPunctAt(size_t i, std::string_view p) const {
    const Tok& t = At(i);
    return t.type == TokType::kPunct && t.val == p;
  }

  // Whether the tokens from i on are a parameter list (as ParamList reads it) followed by "=>".
  bool ArrowParamsAt(size_t i) const {
    if (!IsPunctAt(i, "(")) return false;
    // This only looks ahead and gives up at the first token that can't be in the list: (a + b)
    // stops at the +. The end token is not a name either, so an unclosed list ends the loop. In
    // (a, b) => the inner step passes the comma and the loop step then reaches b.
    for (++i; !IsPunctAt(i, ")"); ++i) {
      if (At(i).type != TokType::kIdent) return false;
      if (IsPunctAt(i + 1, ",")) ++i;
    }
    return IsPunctAt(i + 1, "=>");
  }

  // An arrow function if one starts at `start`, its error once "=>" was seen, or nothing (with
  // the position back at start).
  std::optional<NodeResult> TryArrow(size_t start) {
    pos_ = start;
    bool async = false;
    if (IsKw("async")) {
      const Tok& n1 = At(pos_ + 1);
      bool ok = (n1.type == TokType::kPunct && n1.val == "(") ||
                (n1.type == TokType::kIdent && IsPunctAt(pos_ + 2, "=>"));
      if (!ok) return std::nullopt;
      async = true;
      Next();
    }
    std::vector<Name> params;
    if (ArrowParamsAt(pos_)) {
      VYX_RETURN_IF_ERROR(ParamList(&params));
    } else if (Cur().type == TokType::kIdent && IsPunctAt(pos_ + 1, "=>")) {
      VYX_ASSIGN_OR_RETURN(Name name, NameOf(Cur().val));
      VYX_RETURN_IF_ERROR(Push(params, std::move(name)));
      Next();
    } else {
      // Steps back over async, if it was read, because the caller goes on from start.
      pos_ = start;
      return std::nullopt;
    }
    // Both forms of the parameters leave pos_ on the =>, which is stepped over here.
    Next();
    VYX_ASSIGN_OR_RETURN(auto* f, Make<FuncNode>(NodeKind::kArrowFn));
    f->params = std::move(params);
    f->async = async;
    // A brace opens a body, not an object: x => {} has an empty body, while x => ({a: 1}) gives an
    // object through expr.
    if (IsPunct("{")) {
      if (auto st = Block(&f->body); !st) return NodeResult(base::Err(st.error()));
    } else {
      NodeResult e = Expr(0);
      if (!e) return e;
      f->expr = *e;
    }
    return NodeResult(f);
  }

  NodeResult ArrayLitRule() {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* a, Make<ArrayLit>());
    while (!IsPunct("]")) {
      if (Cur().type == TokType::kEOF) return Errf("unterminated array literal");
      VYX_ASSIGN_OR_RETURN(Node * e, Expr(0));
      VYX_RETURN_IF_ERROR(Push(a->elems, e));
      if (IsPunct(",")) Next();
    }
    Next();
    return a;
  }

  NodeResult ObjectLitRule() {
    Next();
    VYX_ASSIGN_OR_RETURN(auto* o, Make<ObjectLit>());
    while (!IsPunct("}")) {
      if (Cur().type == TokType::kEOF) return Errf("unterminated object literal");
      Tok t = Cur();
      Next();
      if (t.type != TokType::kStr && t.type != TokType::kIdent && t.type != TokType::kKeyword) {
        return Errf("object key expected, got {}", base::Quote(t.val));
      }
      VYX_RETURN_IF_ERROR(ExpectPunct(":"));
      VYX_ASSIGN_OR_RETURN(Node * v, Expr(0));
      VYX_ASSIGN_OR_RETURN(std::string key, Keep(t.val));
      // keys and vals run side by side: entry i of one belongs to entry i of the other, so both
      // pushes must stay together. A repeated key is kept as a further entry.
      VYX_RETURN_IF_ERROR(Push(o->keys, std::move(key)));
      VYX_RETURN_IF_ERROR(Push(o->vals, v));
      if (IsPunct(",")) Next();
    }
    Next();
    return o;
  }

  // A template literal: its pieces and, between them, interpolations, each read as statements of
  // which the first must be an expression (with none, the value is undefined).
  NodeResult TemplateRule() {
    // The text a${x}b gives the pieces a and b and the expression x. There is one more piece than
    // there are expressions, so piece i comes right before expression i.
    VYX_ASSIGN_OR_RETURN(auto* tl, Make<TemplateLit>());
    bool open = Cur().open;
    VYX_ASSIGN_OR_RETURN(std::string piece, Keep(Cur().val));
    VYX_RETURN_IF_ERROR(Push(tl->quasis, std::move(piece)));
    Next();
    if (open) VYX_RETURN_IF_ERROR(Enter(&outer_));
    // One level covers the whole template, since its interpolations follow one another and are not
    // nested in each other.
    Depth guard(open ? &outer_ : nullptr);
    while (open) {
      Node* first = nullptr;
      // At the end of the input Statement fails, so this loop needs no check for it.
      while (!IsPunct("}")) {
        VYX_ASSIGN_OR_RETURN(Node * s, Statement());
        // Later statements must still parse, but they are not linked into the tree.
        if (first == nullptr) first = s;
      }
      if (first == nullptr) {
        VYX_ASSIGN_OR_RETURN(first, Make<NullLit>());
      } else if (first->kind != NodeKind::kExprStmt) {
        return Errf("template expression must be an expression");
      } else {
        first = static_cast<ExprStmt*>(first)->x;
      }
      VYX_RETURN_IF_ERROR(Push(tl->exprs, first));
      Next();
      // The lexer follows the "}" that ends an interpolation with the template's next piece.
      if (Cur().type != TokType::kTemplateRest) return Errf("unterminated template literal");
      open = Cur().open;
      VYX_ASSIGN_OR_RETURN(std::string rest, Keep(Cur().val));
      VYX_RETURN_IF_ERROR(Push(tl->quasis, std::move(rest)));
      Next();
    }
    return tl;
  }

  Tokens toks_;
  size_t pos_ = 0;
  // Not reset inside function bodies: a body within an expression goes on from the nesting around
  // it.
  int depth_ = 0;
  Program* prog_;
  ParseBudget& budget_;
  // The blocks and template interpolations around the current point: they are not part of the
  // expression nesting count, but deep enough stacks of them would still exhaust the stack.
  int outer_ = 0;
};

}  // namespace

base::Result<std::shared_ptr<Program>> Parse(std::string_view src, ParseLimits limits) {
  // Made before Lex, so that lexing counts against the same start time as parsing. Parser keeps a
  // reference to it, so it has to outlive the parser.
  ParseBudget budget(std::move(limits));
  VYX_ASSIGN_OR_RETURN(Tokens toks, Lex(src, budget));
  auto prog = std::make_shared<Program>();
  {
    Parser p(std::move(toks), prog.get(), budget);
    VYX_RETURN_IF_ERROR(p.ParseInto(&prog->stmts));
  }
  // The arena holds the nodes in one flat list, so nested functions are found without walking the
  // tree.
  for (const std::unique_ptr<Node>& n : prog->arena) {
    if (n->kind != NodeKind::kFuncDecl && n->kind != NodeKind::kArrowFn) continue;
    auto* f = static_cast<FuncNode*>(n.get());
    std::unordered_set<std::string_view> seen;
    f->distinct_params = true;
    for (const Name& p : f->params) {
      // insert reports false for a name already in the set: (a, b, a) clears the flag at the third
      // name, and an empty list leaves it true.
      if (!seen.insert(p.text).second) f->distinct_params = false;
    }
  }
  return prog;
}

}  // namespace vyx::js
