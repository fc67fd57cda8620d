// Behaviour analysis (every path of a function with a result returns one) and WGSL's uniformity
// analysis: a barrier may only run where every invocation of the workgroup runs it, so it must
// not sit under a branch, loop exit, return or call that depends on a value which differs between
// invocations. Functions are analysed callee first; each gets a summary of what it requires of
// its call sites (uniform control flow, uniform arguments) and of how its result and the memory
// behind its pointer parameters depend on them.
#include <unordered_map>

#include "platform/gpu/wgsl/check.h"

namespace platform_gpu::wgsl {
namespace {

// A set of the ways a statement can end. For example, 9 is kNext | kReturn: some paths fall
// through and others return.
enum : unsigned { kNext = 1, kBreak = 2, kContinue = 4, kReturn = 8 };

unsigned behaviours(const Stmt* s);

// Each statement replaces the fall-through of the one before it. An if that may return gives 9,
// and a following return turns that into (9 without 1) | 8 = 8, so the block always returns. Once
// kNext is gone, later statements cannot run and are ignored.
unsigned block_behaviours(const std::vector<Stmt*>& stmts) {
  unsigned acc = kNext;
  for (const Stmt* c : stmts) {
    if (!(acc & kNext)) break;
    acc = (acc & ~kNext) | behaviours(c);
  }
  return acc;
}

unsigned behaviours(const Stmt* s) {
  if (!s) return kNext;
  switch (s->kind) {
    case StmtKind::Block: return block_behaviours(s->stmts);
    case StmtKind::Return: return kReturn;
    case StmtKind::Break: return kBreak;
    case StmtKind::Continue: return kContinue;
    case StmtKind::BreakIf: return kBreak | kNext;
    case StmtKind::If: {
      // Without an else, the path on which no condition holds falls through.
      unsigned acc = s->else_body ? behaviours(s->else_body) : kNext;
      for (const IfClause& c : s->clauses) acc |= behaviours(c.body);
      return acc;
    }
    case StmtKind::Switch: {
      unsigned acc = 0;
      for (const SwitchCase& c : s->cases) acc |= behaviours(c.body);
      // A break ends just the switch, so outside it becomes fall-through, while continue and
      // return pass on to the enclosing statement.
      if (acc & kBreak) acc = (acc & ~kBreak) | kNext;
      return acc;
    }
    case StmtKind::Loop: {
      unsigned b = behaviours(s->body);
      // The continuing block is reached only by falling off the body or by continue, so its break
      // counts only then.
      if (s->continuing && (b & (kNext | kContinue))) b |= behaviours(s->continuing);
      unsigned r = b & kReturn;
      // Falling off the body merely starts another round. Only a break leads past the loop, so a
      // loop without one never yields kNext and may end a function that has a result.
      if (b & kBreak) r |= kNext;
      return r;
    }
    case StmtKind::For: {
      unsigned b = behaviours(s->body);
      unsigned r = b & kReturn;
      // The condition can end the loop as a break does. With neither, nothing after the loop is
      // reached.
      if ((b & kBreak) || s->expr) r |= kNext;
      return r;
    }
    case StmtKind::While: return (behaviours(s->body) & kReturn) | kNext;
    default: return kNext;
  }
}

// What a value's uniformity depends on: certainly non-uniform, the control flow of the call
// site, or the function's parameters (bit i).
struct U {
  bool nu = false;
  bool cf = false;
  std::uint64_t params = 0;

  // Merging only ever adds dependence, which is what lets the loop analysis settle.
  U& operator|=(const U& o) {
    nu |= o.nu;
    cf |= o.cf;
    params |= o.params;
    return *this;
  }
  friend U operator|(U a, const U& b) { return a |= b; }
  bool operator==(const U& o) const { return nu == o.nu && cf == o.cf && params == o.params; }
};

const U kUniform{};
const U kNonUniform{true, false, 0};

// What is known at one point of the function: what reaching it depends on, and what the contents
// of each variable depend on. The entry of a pointer parameter describes the memory behind it, not
// the pointer.
struct State {
  U cf;
  std::unordered_map<const Local*, U> vars;

  void join(const State& o) {
    cf |= o.cf;
    // A variable known on one side only is still kept, since a missing entry starts out as
    // uniform.
    for (const auto& [k, v] : o.vars) vars[k] |= v;
  }
  bool operator==(const State& o) const { return cf == o.cf && vars == o.vars; }
};

// Work cap: loops are analysed to a fixed point, which for absurdly nested sources could take
// very long; real kernels stay far below it.
constexpr std::uint64_t kMaxWork = 4'000'000;

// Walks one function body, carrying a State through the statements in order. Facts that only a
// caller can settle are kept as symbols (the cf flag and parameter bits), and run() stores them in
// the summary that call() later fills in for each call site. Use one object per function.
class Uniformity {
 public:
  Uniformity(Program& p, Function* f) : T(p.types), f_(f) {}

  void run() {
    UniformitySummary& s = f_->uniformity;
    s.ptr_out_nonuniform.assign(f_->params.size(), false);
    s.ptr_out_depends_on_cf.assign(f_->params.size(), false);
    s.ptr_out_params.assign(f_->params.size(), 0);
    ptr_out_.assign(f_->params.size(), U{});
    State st;
    // A helper starts with its control flow marked as depending on the call site. An entry point
    // has no caller to defer to, so it starts uniform and its parameters get concrete answers.
    st.cf.cf = !f_->is_entry;
    for (const Local* prm : f_->params) {
      U u;
      if (f_->is_entry) {
        u = builtin_uniformity(prm->builtin);
      } else {
        // Each parameter depends on itself alone, so index 2 gives the mask 4. The mask has room
        // for 64 parameters.
        u.params = std::uint64_t{1} << prm->index;
      }
      st.vars[prm] = u;
      if (T.kind(prm->type) == TypeKind::Pointer) {
        ptr_root_[prm] = prm;
        // The memory may be left untouched, so what comes out starts as what went in.
        ptr_out_[static_cast<std::size_t>(prm->index)] = u;
      }
    }
    block(f_->body->stmts, st);
    s.requires_uniform_cf = required_.cf;
    s.required_params = required_.params;
    s.result_nonuniform = result_.nu;
    s.result_depends_on_cf = result_.cf;
    s.result_params = result_.params;
    for (std::size_t i = 0; i < ptr_out_.size(); ++i) {
      s.ptr_out_nonuniform[i] = ptr_out_[i].nu;
      s.ptr_out_depends_on_cf[i] = ptr_out_[i].cf;
      s.ptr_out_params[i] = ptr_out_[i].params;
    }
    s.done = true;
  }

 private:
  // The workgroup's id and the number of workgroups are the same for every invocation of a
  // workgroup, while values such as the local invocation id differ.
  static U builtin_uniformity(BuiltinValue b) {
    switch (b) {
      case BuiltinValue::WorkgroupId:
      case BuiltinValue::NumWorkgroups: return kUniform;
      case BuiltinValue::None: return kNonUniform;  // a structure of built-ins: per member
      default: return kNonUniform;
    }
  }

  // Counts statements, expressions and loop rounds, so the time is bounded however deeply loops
  // nest.
  void tick() {
    if (++work_ > kMaxWork) fail(f_->pos, "function is too complex for the uniformity analysis");
  }

  // A requirement that `u` be uniform, from a barrier or a call; fails when it cannot hold.
  void require(const U& u, SrcPos pos, const std::string& what) {
    // Certain non-uniformity cannot be cured by a caller, so it fails at once. Anything else is
    // added to required_ and becomes the callers' duty.
    if (u.nu) fail(pos, what);
    if (required_.cf == false && required_.params == 0 && (u.cf || u.params)) {
      f_->uniformity.barrier_pos = pos;
    }
    required_ |= u;
  }

  // ---- statements ----

  struct LoopCtx {
    std::vector<State> breaks;
    std::vector<State> continues;
  };

  void block(const std::vector<Stmt*>& stmts, State& st) {
    for (const Stmt* s : stmts) stmt(s, st);
  }

  // Runs a nested statement list; control flow after it is the entry's when it can only fall
  // through, else the join of where its paths ended.
  void stmt(const Stmt* s, State& st) {
    tick();
    switch (s->kind) {
      case StmtKind::Block: block(s->stmts, st); return;
      case StmtKind::Decl: {
        const Local* l = s->local;
        // Constants get no entry in vars, and expr treats a missing entry as uniform.
        if (l->kind == LocalKind::Const) return;
        U v = l->init ? expr(l->init, st) : kUniform;
        // Storing the initial value counts as a write, so the control flow that reaches it is
        // included, as in write_root.
        if (l->kind == LocalKind::Var) v |= st.cf;
        if (T.kind(l->type) == TypeKind::Pointer) {
          // The pointer itself counts as uniform. What matters is the variable it leads to,
          // recorded here so that later reads and writes through it reach that variable's entry.
          ptr_root_[l] = root_local(l->init);
          v = kUniform;
        }
        st.vars[l] = v;
        return;
      }
      case StmtKind::Return: {
        // Control flow is included because which return is reached can differ even when the values
        // are constant: returning 1 under a non-uniform condition and 2 otherwise gives a
        // non-uniform result.
        if (s->expr) result_ |= expr(s->expr, st) | st.cf;
        return;
      }
      case StmtKind::If: {
        State entry = st;
        State out;
        bool first = true;
        U cond_acc = kUniform;
        State cur = st;
        for (const IfClause& c : s->clauses) {
          // Evaluated in cur, the state in which all earlier conditions were false, because a call
          // in the condition may write through a pointer.
          U cv = expr(c.cond, cur);
          cond_acc |= cv;
          State branch = cur;
          branch.cf = cur.cf | cv;
          block(c.body->stmts, branch);
          if (first) out = branch;
          else out.join(branch);
          first = false;
          // The next clause runs only when this condition was false.
          cur.cf = cur.cf | cv;
        }
        // Also stands for the path that skips every clause when there is no else.
        State last = cur;
        if (s->else_body) block(s->else_body->stmts, last);
        out.join(last);
        unsigned b = behaviours(s);
        st.vars = out.vars;
        // If all paths fall through, they meet again and the entry's control flow is restored.
        // When a branch may return, the set is 9, so the condition stays in cf and a later barrier
        // is judged by it.
        st.cf = b == kNext ? entry.cf : out.cf;
        return;
      }
      case StmtKind::Switch: {
        U sel = expr(s->expr, st);
        State entry = st;
        State out;
        bool first = true;
        loops_.push_back(LoopCtx{});
        is_switch_.push_back(true);
        for (const SwitchCase& c : s->cases) {
          State branch = entry;
          // Cases do not fall into each other, so each starts from the entry state plus the
          // selector.
          branch.cf = entry.cf | sel;
          block(c.body->stmts, branch);
          if (first) out = branch;
          else out.join(branch);
          first = false;
        }
        // Writes made before a break must also be visible after the switch.
        for (const State& b : loops_.back().breaks) out.join(b);
        LoopCtx ctx = std::move(loops_.back());
        loops_.pop_back();
        is_switch_.pop_back();
        // continue inside a switch belongs to the enclosing loop.
        for (State& c : ctx.continues) add_continue(c);
        st.vars = out.vars;
        st.cf = behaviours(s) == kNext ? entry.cf : out.cf;
        return;
      }
      case StmtKind::Loop: return loop(s, nullptr, s->body, s->continuing, nullptr, st);
      case StmtKind::For: {
        State outer = st;
        // The initializer runs once, before the loop takes its entry state, so it is not repeated
        // in each round.
        if (s->init) stmt(s->init, outer);
        loop(s, s->expr, s->body, nullptr, s->update, outer);
        st.cf = outer.cf;
        st.vars = outer.vars;
        return;
      }
      case StmtKind::While: return loop(s, s->expr, s->body, nullptr, nullptr, st);
      case StmtKind::Break: add_break(st); return;
      case StmtKind::Continue: add_continue(st); return;
      case StmtKind::BreakIf: return;  // handled by loop()
      case StmtKind::Assign: {
        U r = expr(s->expr, st);
        // A compound assignment or a write to one element leaves part of the old value in place,
        // so the old dependence has to stay as well.
        assign(s->lhs, r, st, s->op.has_value() || !whole(s->lhs));
        return;
      }
      case StmtKind::Increment:
      case StmtKind::Decrement: assign(s->lhs, kUniform, st, true); return;
      // The result is dropped, but the call must still be evaluated for its requirements and its
      // writes through pointers.
      case StmtKind::Call: expr(s->expr, st); return;
      case StmtKind::Phony: expr(s->expr, st); return;
      case StmtKind::ConstAssert: return;
    }
  }

  void add_break(const State& st) {
    // Break goes to the innermost entry, whether loop or switch, unlike continue.
    if (!loops_.empty()) loops_.back().breaks.push_back(st);
  }
  void add_continue(const State& st) {
    // The innermost enclosing loop (switches do not take continue).
    for (std::size_t i = loops_.size(); i-- > 0;) {
      if (!is_switch_[i]) {
        loops_[i].continues.push_back(st);
        return;
      }
    }
  }

  // Repeats the body until the state at its top stops changing, because a value written late in
  // one round may be read early in the next. While and for pass their condition and update, and
  // loop passes its continuing block, so all three share this code.
  void loop(const Stmt* s, const Expr* cond, const Stmt* body, const Stmt* continuing,
            const Stmt* update, State& st) {
    State entry = st;
    State header = st;
    State after;
    for (;;) {
      tick();
      // A new context each round discards the exits of the previous one. The final round starts
      // from the widest header, so its exits cover them.
      loops_.push_back(LoopCtx{});
      is_switch_.push_back(false);
      State cur = header;
      if (cond) {
        // while/for: `if !cond { break; }` opens the body.
        U cv = expr(cond, cur);
        add_break(cur);
        // The body runs only where the condition held, so everything in it depends on the
        // condition.
        cur.cf = cur.cf | cv;
      }
      block(body->stmts, cur);
      // Paths that continued also run the update or continuing part, so they must join before it.
      for (const State& c : loops_.back().continues) cur.join(c);
      if (update) stmt(update, cur);
      U back_cond = kUniform;
      if (continuing) {
        for (const Stmt* c : continuing->stmts) {
          if (c->kind == StmtKind::BreakIf) {
            U cv = expr(c->expr, cur);
            add_break(cur);
            back_cond = cv;
          } else {
            stmt(c, cur);
          }
        }
      }
      // Going round again depends on the break-if condition. If that is non-uniform, a barrier at
      // the top of the body passes the first round, then fails in the second, when this cf has
      // reached the header.
      cur.cf = cur.cf | back_cond;
      LoopCtx ctx = std::move(loops_.back());
      loops_.pop_back();
      is_switch_.pop_back();
      State next = entry;
      next.join(cur);
      // Code after the loop sees the variables as left by the back edge, the entry or any break.
      after = next;
      for (const State& b : ctx.breaks) after.join(b);
      if (next == header) break;
      header = next;
    }
    st.vars = after.vars;
    // Without a return inside, all invocations meet again after the loop. Otherwise some may have
    // left the function, and the loop's own control flow is kept.
    st.cf = behaviours(s) == kNext ? entry.cf : header.cf;
  }

  // Whether an assignment target is a whole variable (its old value no longer matters).
  bool whole(const Expr* lhs) const {
    if (lhs->kind == ExprKind::Ident) return true;
    if (lhs->kind == ExprKind::Unary && lhs->uop == UnOp::Deref && lhs->a->kind == ExprKind::Ident) {
      const Local* l = lhs->a->local;
      // A pointer held in a let may lead to a single element, as with the address of a[0], so only
      // a pointer parameter counts as a whole variable.
      return l && l->kind == LocalKind::Param;
    }
    return false;
  }

  // The function-scope variable (or pointer parameter) a reference or pointer leads to.
  const Local* root_local(const Expr* e) const {
    while (e) {
      switch (e->kind) {
        case ExprKind::Ident: {
          const Local* l = e->local;
          if (!l) return nullptr;
          if (T.kind(l->type) == TypeKind::Pointer) {
            auto f = ptr_root_.find(l);
            // Filled by run() for parameters and by the declaration for lets, so a let must be
            // analysed before its uses. The root can be null, for instance when the pointer leads
            // to module-scope memory.
            return f == ptr_root_.end() ? nullptr : f->second;
          }
          return l->kind == LocalKind::Var ? l : nullptr;
        }
        case ExprKind::Index:
        case ExprKind::Member: e = e->a; break;
        case ExprKind::Unary:
          if (e->uop != UnOp::Deref && e->uop != UnOp::AddrOf) return nullptr;
          e = e->a;
          break;
        default: return nullptr;
      }
    }
    return nullptr;
  }

  // Uniformity of the indices along a reference path.
  U path_indices(const Expr* e, State& st) {
    // Reading a[i] depends on i even when all of a is uniform, so every index on the way to the
    // base is collected.
    U u;
    while (e) {
      if (e->kind == ExprKind::Index) {
        u |= expr(e->b, st);
        e = e->a;
      } else if (e->kind == ExprKind::Member || (e->kind == ExprKind::Unary &&
                                                  (e->uop == UnOp::Deref || e->uop == UnOp::AddrOf))) {
        e = e->a;
      } else {
        break;
      }
    }
    return u;
  }

  void write_root(const Local* root, const U& v, State& st, bool partial) {
    // No root means no tracked variable. Module-scope memory is judged by its address space
    // instead, in global_uniformity.
    if (!root) return;
    U nv = v | st.cf;
    // Only a full overwrite may forget the old dependence.
    if (partial) nv |= st.vars[root];
    st.vars[root] = nv;
    // This only accumulates, so even after a full uniform overwrite the summary keeps the
    // dependence on the incoming contents.
    if (root->kind == LocalKind::Param) ptr_out_[static_cast<std::size_t>(root->index)] |= nv;
  }

  void assign(const Expr* lhs, const U& v, State& st, bool partial) {
    U idx = path_indices(lhs, st);
    // A uniform value stored at a non-uniform index still makes the contents differ between
    // invocations, so the index joins the value.
    write_root(root_local(lhs), v | idx, st, partial);
  }

  // ---- expressions ----

  U global_uniformity(const GlobalVar* v) const {
    switch (v->space) {
      case AddressSpace::Uniform:
      case AddressSpace::Handle: return kUniform;
      // Writable storage can change between two invocations' reads, so only read-only storage
      // counts as uniform.
      case AddressSpace::Storage: return v->access == Access::Read ? kUniform : kNonUniform;
      default: return kNonUniform;
    }
  }

  U expr(const Expr* e, State& st) {
    tick();
    // A value already known as a constant is the same everywhere, so its operands need no visit.
    if (e->value) return kUniform;
    switch (e->kind) {
      case ExprKind::IntLit:
      case ExprKind::FloatLit:
      case ExprKind::BoolLit: return kUniform;
      case ExprKind::Ident:
        if (e->gvar) return global_uniformity(e->gvar);
        if (e->local) {
          if (T.kind(e->local->type) == TypeKind::Pointer) return kUniform;
          auto f = st.vars.find(e->local);
          return f == st.vars.end() ? kUniform : f->second;
        }
        return kUniform;
      case ExprKind::Unary: {
        if (e->uop == UnOp::AddrOf) return path_indices(e->a, st);
        if (e->uop == UnOp::Deref) return pointee(e, st);
        return expr(e->a, st);
      }
      case ExprKind::Binary: {
        U a = expr(e->a, st);
        if (e->bop == BinOp::LogAnd || e->bop == BinOp::LogOr) {
          State rhs = st;
          // The right side runs only for some results of the left, so a call in it is judged under
          // that condition. Only the variables are copied back, because both paths meet again
          // after the operator.
          rhs.cf = st.cf | a;
          U b = expr(e->b, rhs);
          st.vars = rhs.vars;
          return a | b;
        }
        return a | expr(e->b, st);
      }
      case ExprKind::Index:
      case ExprKind::Member: {
        if (e->kind == ExprKind::Member && e->a->kind == ExprKind::Ident && e->a->local &&
            e->a->local->kind == LocalKind::Param && f_->is_entry && e->member >= 0) {
          const Type& pt = T[e->a->local->type];
          if (pt.kind == TypeKind::Struct) {
            // Uses the built-in of the member itself. The structure as a whole was seeded as
            // non-uniform, which would also condemn a workgroup id read from it.
            return builtin_uniformity(pt.st->members[static_cast<std::size_t>(e->member)].builtin);
          }
        }
        if (e->is_ref || e->via_pointer) return pointee(e, st);
        U u = expr(e->a, st);
        if (e->kind == ExprKind::Index) u |= expr(e->b, st);
        return u;
      }
      case ExprKind::Call: return call(e, st);
    }
    return kUniform;
  }

  // The value read through a reference: its root variable's uniformity and the indices on the
  // way.
  U pointee(const Expr* e, State& st) {
    U idx = path_indices(e, st);
    const Expr* r = e;
    while (r && (r->kind == ExprKind::Index || r->kind == ExprKind::Member ||
                 (r->kind == ExprKind::Unary && (r->uop == UnOp::Deref || r->uop == UnOp::AddrOf)))) {
      r = r->a;
    }
    if (!r || r->kind != ExprKind::Ident) return idx | (r ? expr(r, st) : kUniform);
    if (r->gvar) return idx | global_uniformity(r->gvar);
    const Local* root = root_local(r);
    if (root) {
      auto f = st.vars.find(root);
      return idx | (f == st.vars.end() ? kUniform : f->second);
    }
    if (r->local && T.kind(r->local->type) == TypeKind::Pointer) {
      // A pointer into module-scope memory: follow the let's initializer.
      const Local* l = r->local;
      // For a let holding the address of buf[i], this brings in both the uniformity of buf and
      // that of i.
      if (l->init) return idx | pointee(l->init, st);
      return idx | kNonUniform;
    }
    return idx | expr(r, st);
  }

  U call(const Expr* e, State& st) {
    std::vector<U> args;
    std::vector<U> pointees;
    for (const Expr* a : e->args) {
      U u = expr(a, st);
      args.push_back(u);
      // A pointer argument says nothing about the data behind it, so the pointee is judged
      // separately. For other arguments both entries are the same.
      pointees.push_back(T.kind(a->type) == TypeKind::Pointer ? pointee(a, st) : u);
    }
    if (e->ref == RefKind::Builtin) {
      auto b = static_cast<Builtin>(e->builtin);
      if (b == Builtin::WorkgroupBarrier || b == Builtin::StorageBarrier) {
        std::string name(builtin_name(b));
        require(st.cf, e->pos, "'" + name + "' must only be called from uniform control flow");
        // The first barrier is kept for messages, so an error at a distant call site can name the
        // barrier it leads to.
        if (f_->uniformity.barrier_name.empty()) {
          f_->uniformity.barrier_name = name;
          f_->uniformity.barrier_pos = e->pos;
        }
        return kUniform;
      }
      if (is_atomic_builtin(b)) {
        // The value an atomic returns depends on the order in which invocations run, so it is
        // non-uniform, and so is a local target afterwards. A load writes nothing.
        if (b != Builtin::AtomicLoad && !e->args.empty()) write_root(root_local(e->args[0]), kNonUniform, st, true);
        return kNonUniform;
      }
      U u;
      for (const U& a : args) u |= a;
      return u;
    }
    if (e->ref != RefKind::Function) {
      U u;  // constructors
      for (const U& a : args) u |= a;
      return u;
    }
    const Function* callee = e->fn;
    const UniformitySummary& s = callee->uniformity;
    // Translates a callee's summary into this function's terms: cf becomes the control flow here,
    // and each parameter bit the matching argument. The mask 5 merges arguments 0 and 2. The limit
    // of 64 keeps the shift defined.
    auto subst = [&](bool nu, bool cf, std::uint64_t params) {
      U u;
      u.nu = nu;
      if (cf) u |= st.cf;
      for (std::size_t i = 0; i < args.size() && i < 64; ++i) {
        if (params & (std::uint64_t{1} << i)) u |= pointees[i];
      }
      return u;
    };
    std::string where = s.barrier_name.empty()
                            ? std::string()
                            : fmt::format(" (it reaches '{}' at {}:{})", s.barrier_name,
                                          s.barrier_pos.line, s.barrier_pos.column);
    // Either fails here or makes the requirement this function's own, so it climbs the call chain
    // until an entry point settles it.
    if (s.requires_uniform_cf) {
      require(st.cf, e->pos,
              fmt::format("'{}' must only be called from uniform control flow{}", callee->name, where));
    }
    for (std::size_t i = 0; i < args.size() && i < 64; ++i) {
      if (s.required_params & (std::uint64_t{1} << i)) {
        require(pointees[i], e->args[i]->pos,
                fmt::format("argument '{}' of '{}' must be uniform here{}", callee->params[i]->name,
                            callee->name, where));
      }
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (T.kind(callee->params[i]->type) != TypeKind::Pointer) continue;
      U out = subst(s.ptr_out_nonuniform[i], s.ptr_out_depends_on_cf[i], s.ptr_out_params[i]);
      // Passed as partial because the callee might not write the memory on every path, so its old
      // dependence remains.
      write_root(root_local(e->args[i]), out, st, true);
    }
    return subst(s.result_nonuniform, s.result_depends_on_cf, s.result_params);
  }

  TypeTable& T;
  Function* f_;
  // What this function's callers must keep uniform. It stays empty for an entry point, where every
  // requirement is settled on the spot.
  U required_;
  U result_;
  std::vector<U> ptr_out_;
  std::unordered_map<const Local*, const Local*> ptr_root_;
  std::vector<LoopCtx> loops_;
  // Runs parallel to loops_ and must be pushed and popped with it, since add_continue uses the
  // same index for both.
  std::vector<bool> is_switch_;
  std::uint64_t work_ = 0;
};

}  // namespace

// Callees must have been through here first, because call() reads their summaries and indexes
// vectors that run() sizes.
void analyze_function_flow(Program& p, Function* f) {
  unsigned b = block_behaviours(f->body->stmts);
  // A remaining kNext means some path reaches the end of the body without a return.
  if (f->return_type != p.types.void_() && (b & kNext)) {
    failf(f->pos, "function '{}' must return a value on every path", f->name);
  }
  Uniformity(p, f).run();
}

}  // namespace platform_gpu::wgsl
