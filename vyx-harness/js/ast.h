// The syntax tree of the script language. A Program owns every node it holds in one flat list,
// so freeing a tree never recurses; children are plain pointers into that list. The tree is
// never changed after Parse returns (apart from lookup hints, which are atomic and only ever
// checked), so any number of threads may walk it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyx-harness/js/budget.h"

namespace vyx::js {

enum class NodeKind : uint8_t {
  // statements
  kVarDecl,
  kFuncDecl,
  kReturnStmt,
  kIfStmt,
  kWhileStmt,
  kForStmt,
  kForOfStmt,
  kTryStmt,
  kThrowStmt,
  kBreakStmt,
  kContinueStmt,
  kBlockStmt,
  kExprStmt,
  // expressions
  kNumLit,
  kStrLit,
  kBoolLit,
  kNullLit,
  kTemplateLit,
  kArrayLit,
  kObjectLit,
  kIdent,
  kUnaryExpr,
  kAwaitExpr,
  kBinaryExpr,
  kLogicalExpr,
  kCondExpr,
  kAssignExpr,
  kMemberExpr,
  kIndexExpr,
  kCallExpr,
  kArrowFn,
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  virtual ~Node() = default;
  NodeKind kind;
};
using NodeList = std::vector<Node*>;

// A name with its hash, computed once at parse time for scope lookups.
struct Name {
  std::string text;
  size_t hash = 0;
};

struct InitDecl {
  Name name;
  Node* val = nullptr;
};

struct VarDecl : Node {
  VarDecl() : Node(NodeKind::kVarDecl) {}
  std::string decl_kind;  // "var", "let" or "const"
  std::vector<InitDecl> inits;
};
// Function declarations and arrow/function expressions share their shape.
struct FuncNode : Node {
  explicit FuncNode(NodeKind k) : Node(k) {}
  Name name;  // FuncDecl only
  std::vector<Name> params;
  NodeList body;
  Node* expr = nullptr;  // expression body of an arrow function
  bool async = false;
  bool distinct_params = false;  // no name twice in params (set by Parse)
};
struct ReturnStmt : Node {
  ReturnStmt() : Node(NodeKind::kReturnStmt) {}
  Node* val = nullptr;
};
struct IfStmt : Node {
  IfStmt() : Node(NodeKind::kIfStmt) {}
  Node* cond = nullptr;
  NodeList then;
  NodeList els;
  bool has_else = false;
};
struct WhileStmt : Node {
  WhileStmt() : Node(NodeKind::kWhileStmt) {}
  Node* cond = nullptr;
  NodeList body;
  bool fresh_scope = false;  // the body makes block declarations: each round runs in a new scope
};
struct ForStmt : Node {
  ForStmt() : Node(NodeKind::kForStmt) {}
  Node* init = nullptr;  // VarDecl or ExprStmt
  Node* cond = nullptr;
  Node* update = nullptr;
  NodeList body;
};
struct ForOfStmt : Node {
  ForOfStmt() : Node(NodeKind::kForOfStmt) {}
  Name name;
  Node* iter = nullptr;
  NodeList body;
};
struct TryStmt : Node {
  TryStmt() : Node(NodeKind::kTryStmt) {}
  NodeList body;
  Name catch_var;  // empty text when the clause names none
  bool has_catch = false;
  NodeList catch_body;
  bool has_finally = false;
  NodeList finally_body;
};
struct ThrowStmt : Node {
  ThrowStmt() : Node(NodeKind::kThrowStmt) {}
  Node* val = nullptr;
};
struct BlockStmt : Node {
  BlockStmt() : Node(NodeKind::kBlockStmt) {}
  NodeList body;
};
struct ExprStmt : Node {
  ExprStmt() : Node(NodeKind::kExprStmt) {}
  Node* x = nullptr;
};
struct SimpleStmt : Node {  // break, continue
  explicit SimpleStmt(NodeKind k) : Node(k) {}
};

struct NumLit : Node {
  NumLit() : Node(NodeKind::kNumLit) {}
  double v = 0;
};
struct StrLit : Node {
  StrLit() : Node(NodeKind::kStrLit) {}
  std::string v;
};
struct BoolLit : Node {
  BoolLit() : Node(NodeKind::kBoolLit) {}
  bool v = false;
};
struct NullLit : Node {
  NullLit() : Node(NodeKind::kNullLit) {}
};
struct TemplateLit : Node {
  TemplateLit() : Node(NodeKind::kTemplateLit) {}
  std::vector<std::string> quasis;
  NodeList exprs;
};
struct ArrayLit : Node {
  ArrayLit() : Node(NodeKind::kArrayLit) {}
  NodeList elems;
};
struct ObjectLit : Node {
  ObjectLit() : Node(NodeKind::kObjectLit) {}
  std::vector<std::string> keys;
  NodeList vals;
};
struct Ident : Node {
  Ident() : Node(NodeKind::kIdent) {}
  Name name;
  // Where the name was last found in a large scope (the global one, mostly); only a hint that
  // lookups check, so threads may race on it freely.
  mutable std::atomic<uint32_t> slot_hint{0};
};
struct UnaryExpr : Node {
  UnaryExpr() : Node(NodeKind::kUnaryExpr) {}
  std::string op;  // "!", "+", "-", "~", "typeof"
  Node* x = nullptr;
};
struct AwaitExpr : Node {
  AwaitExpr() : Node(NodeKind::kAwaitExpr) {}
  Node* x = nullptr;
};
struct BinaryExpr : Node {  // also LogicalExpr
  explicit BinaryExpr(NodeKind k) : Node(k) {}
  std::string op;
  Node* l = nullptr;
  Node* r = nullptr;
};
struct CondExpr : Node {
  CondExpr() : Node(NodeKind::kCondExpr) {}
  Node* cond = nullptr;
  Node* then = nullptr;
  Node* els = nullptr;
};
struct AssignExpr : Node {
  AssignExpr() : Node(NodeKind::kAssignExpr) {}
  std::string op;  // "=", "+=", "-=", "*=", "/="
  Name name;
  mutable std::atomic<uint32_t> slot_hint{0};  // as in Ident
  Node* x = nullptr;
};
struct MemberExpr : Node {
  MemberExpr() : Node(NodeKind::kMemberExpr) {}
  Node* obj = nullptr;
  std::string prop;
  bool opt = false;
};
struct IndexExpr : Node {
  IndexExpr() : Node(NodeKind::kIndexExpr) {}
  Node* obj = nullptr;
  Node* idx = nullptr;
};
struct CallExpr : Node {
  CallExpr() : Node(NodeKind::kCallExpr) {}
  Node* fn = nullptr;
  NodeList args;
};

struct Program {
  NodeList stmts;
  std::vector<std::unique_ptr<Node>> arena;  // owns every node of the tree
  MemClaim claim;                            // of the tree's memory
};

}  // namespace vyx::js
