/*
 * Renders a compiled template by walking its statement tree and appending text to the caller's
 * string. Statements drive the walk: body runs each one, eval turns expressions into Refs that
 * borrow or own a value, and names are looked up from the innermost frame outwards, then in the
 * context. Two budgets, output bytes and loop iterations, are shared by the whole render and only
 * ever go down. Errors are thrown as RenderFailure from any depth and turned into a returned
 * TemplateError by render_template alone. After a throw the frames and the output pointer are left
 * as they were, so a Renderer serves a single render.
 */
#include "util/template/template_render.hpp"

#include <boost/container/small_vector.hpp>

#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "util/template/template_number.hpp"
#include "util/template/template_operators.hpp"
#include "util/text/utf8.hpp"

namespace kavo::util::template_impl {
namespace {

// A render error unwinds the evaluation to render_template, which returns it
// as a value.
struct RenderFailure {
  TemplateError error;
};

[[noreturn]] void render_fail(std::string_view what, TemplatePosition at) {
  throw RenderFailure{TemplateError(what, at)};
}

// Shared target for every lookup that finds nothing, so a Ref can borrow it without making a
// value.
const TemplateValue kUndefined;

// "16 MiB", "64 KiB" or "100 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  // Only exact multiples get a larger unit, so the limit is never rounded: 65536 gives "64 KiB",
  // 1572864 gives "1536 KiB" and 1500 stays "1500 bytes". The zero check is needed because 0
  // divides evenly and would otherwise read "0 MiB".
  if (bytes > 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / kKiB / kKiB) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

[[noreturn, gnu::cold, gnu::noinline]] void output_over_budget(std::size_t limit,
                                                               TemplatePosition at) {
  render_fail("rendered text larger than " + size_text(limit), at);
}

[[noreturn, gnu::cold, gnu::noinline]] void value_over_budget(std::size_t limit,
                                                              TemplatePosition at) {
  render_fail("text value larger than " + size_text(limit), at);
}

[[noreturn, gnu::cold, gnu::noinline]] void iterations_over_budget(std::size_t limit,
                                                                   TemplatePosition at) {
  render_fail("more than " + std::to_string(limit) + " loop iterations", at);
}

// The result of evaluating an expression: a value that lives elsewhere (the
// context, a variable, an item of a shared container) or one made here.
class Ref {
 public:
  // An lvalue picks this overload and is only pointed at, so it must outlive the Ref; a temporary
  // picks the other one and is moved in.
  explicit Ref(const TemplateValue& borrowed) : borrowed_(&borrowed) {}
  explicit Ref(TemplateValue&& owned) : owned_(std::move(owned)) {}

  // The choice is made on every call instead of caching a pointer to owned_, which would dangle
  // once the Ref is moved.
  const TemplateValue& get() const { return owned_ ? *owned_ : *borrowed_; }
  const TemplateValue* operator->() const { return &get(); }
  bool owned() const { return owned_.has_value(); }
  // Moves an owned value out but copies a borrowed one, so the variable or context entry it came
  // from stays intact.
  TemplateValue take() && { return owned_ ? std::move(*owned_) : *borrowed_; }

 private:
  // Read only while owned_ is empty; each constructor fills exactly one of the two.
  const TemplateValue* borrowed_ = nullptr;
  std::optional<TemplateValue> owned_;
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
};

// One variable: its own value, or one that lives in a container the running
// loop holds (loop variables are not copied).
struct Variable {
  std::string name;
  TemplateValue owned;
  // Wins over `owned` whenever it is set, so an assignment has to reset it to null.
  const TemplateValue* borrowed = nullptr;

  const TemplateValue& value() const { return borrowed ? *borrowed : owned; }
};

// The variables of one scope. Scopes hold a handful of names, so a flat list
// searched from the front beats a tree.
struct Frame {
  std::vector<Variable> vars;
  // Set only on the frame of a running loop body, and null for the outermost frame and for the
  // frames a loop filter is tested in. It points at a local of the loop method, which pops the
  // frame before that local goes away.
  const LoopState* loop = nullptr;

  const TemplateValue* find(std::string_view name) const {
    for (const auto& var : vars)
      if (std::string_view(var.name) == name) return &var.value();
    return nullptr;
  }
  // Finds the variable or appends an empty one, so a name occurs at most once per frame. The
  // reference is good only until the next variable is added.
  Variable& slot(std::string_view name) {
    for (auto& var : vars)
      if (std::string_view(var.name) == name) return var;
    return vars.emplace_back(Variable{std::string(name), {}, nullptr});
  }
  void assign(std::string_view name, TemplateValue value) {
    Variable& var = slot(name);
    var.owned = std::move(value);
    // Without this reset, a "set" on a loop variable would store the new value but keep showing
    // the loop's item.
    var.borrowed = nullptr;
  }
  // `value` must outlive the frame's next clear.
  void bind(std::string_view name, const TemplateValue& value) {
    Variable& var = slot(name);
    var.borrowed = &value;
  }
};

class Renderer {
 public:
  Renderer(const TemplateValue& context, std::string& out, const TemplateBudget& budget)
      : context_(context),
        out_(&out),
        budget_(budget),
        output_left_(budget.output_bytes),
        iterations_left_(budget.iterations) {
    // The outermost scope, never popped, so frames_.back() is valid for a "set" outside any loop.
    frames_.emplace_back();
  }

  // Opens no scope of its own: a "set" inside an if branch lands in the surrounding frame and
  // stays visible after the branch. Nothing here counts depth, so the recursion through nested
  // bodies relies on the compile-time kMaxNesting limit.
  void body(const Body& statements) {
    for (const Stmt& stmt : statements) statement(stmt);
  }

 private:
  void statement(const Stmt& stmt) {
    switch (stmt.kind) {
      case StmtKind::text:
        // Charged before appending, so text that does not fit is not written at all.
        charge_output(stmt.text.size(), stmt.position);
        *out_ += stmt.text;
        return;
      case StmtKind::output: {
        const std::size_t before = out_->size();
        // What the output may still take bounds the text while it is written.
        const std::size_t limit = before + output_left_;
        // The common "{{ x | tojson }}" writes straight into the output.
        const ExprNode& expr = *stmt.expr;
        TemplatePrint written = TemplatePrint::ok;
        // Going through eval would build the JSON as a separate text value first and then copy it
        // to the output.
        if (expr.kind == ExprKind::filter && expr.filter->name == "tojson") {
          const Ref value = eval(*expr.operands[0]);
          written = append_template_json(*out_, value.get(), limit);
          if (written == TemplatePrint::undefined)
            render_fail("filter 'tojson' on an undefined value", expr.position);
        } else {
          const Ref value = eval(expr);
          written = append_template_printed(*out_, value.get(), limit);
          if (written == TemplatePrint::undefined)
            render_fail("undefined value inside a list or map", stmt.expr->position);
        }
        if (written == TemplatePrint::too_large)
          output_over_budget(budget_.output_bytes, stmt.position);
        charge_output(out_->size() - before, stmt.position);
        return;
      }
      case StmtKind::if_:
        // The first branch that holds ends the statement, so later conditions are not evaluated. A
        // branch without a condition is the else and always runs when reached.
        for (const Branch& branch : stmt.branches)
          if (!branch.condition || template_truthy(eval(*branch.condition).get())) {
            body(branch.body);
            return;
          }
        return;
      case StmtKind::for_:
        return for_loop(stmt);
      case StmtKind::set: {
        // The value is taken before the frame is touched, because the expression may borrow the
        // very variable being replaced, as in setting x from x.
        TemplateValue value = eval(*stmt.expr).take();
        frames_.back().assign(stmt.text, std::move(value));
        return;
      }
      case StmtKind::set_block: {
        std::string captured;
        // Redirects everything the body writes into a local string. The bytes are charged to the
        // output budget here and again if the variable is printed, so capturing 1000 bytes and
        // printing them once costs 2000.
        std::string* outer = std::exchange(out_, &captured);
        body(stmt.body);
        out_ = outer;
        // Assigned after the body has run, so inside the block the name still has its earlier
        // meaning.
        frames_.back().assign(stmt.text, TemplateValue(std::move(captured)));
        return;
      }
    }
  }

  // The items a loop runs over; lists are not copied. Every item costs an
  // iteration, so a loop over more items than the budget has left fails before
  // they are made.
  std::vector<TemplateValue> iteration_items(const TemplateValue& value, const Stmt& loop,
                                             const TemplateValue::List*& list) {
    const TemplatePosition at = loop.expr->position;
    std::vector<TemplateValue> items;
    list = value.as_list();
    if (list) {
      expect_iterations(list->size(), loop.position);
      return items;
    }
    // An undefined value counts as empty, so the loop runs its else body instead of failing.
    if (value.is_undefined()) return items;
    if (const auto* map = value.as_map()) {
      expect_iterations(map->size(), loop.position);
      // Looping over a map directly yields its keys only.
      for (const auto& [key, item] : *map) items.emplace_back(key);
      return items;
    }
    if (const auto* text = value.as_text()) {
      for (std::size_t i = 0; i < text->size();) {
        // The number of characters is not known up front, so the check is repeated before each one
        // is made.
        expect_iterations(items.size() + 1, loop.position);
        std::size_t n = utf8_sequence_length(*text, i);
        // A zero length means no valid sequence starts here; taking one byte as a character keeps
        // the scan moving, which would otherwise never end.
        if (n == 0) n = 1;
        items.emplace_back(text->substr(i, n));
        i += n;
      }
      return items;
    }
    render_fail("cannot iterate over " + std::string(template_kind_name(value.kind())), at);
  }

  // ---- budget -----------------------------------------------------------------
  // The checks run for every statement and iteration: the failures are kept
  // out of line.
  void charge_output(std::size_t bytes, TemplatePosition at) {
    // Compared before subtracting because the counter is unsigned and would wrap to a huge
    // allowance.
    if (bytes > output_left_) [[unlikely]]
      output_over_budget(budget_.output_bytes, at);
    output_left_ -= bytes;
  }
  // One counter serves all loops of the render, so nesting adds up: an outer loop of 10 items
  // around an inner one of 100 costs 10 + 10 * 100 = 1010 iterations.
  void charge_iteration(TemplatePosition at) {
    if (iterations_left_ == 0) [[unlikely]]
      iterations_over_budget(budget_.iterations, at);
    --iterations_left_;
  }
  // Fails now when `count` more iterations cannot be paid.
  void expect_iterations(std::size_t count, TemplatePosition at) const {
    // Only checks and takes nothing; each iteration is still paid for by charge_iteration when it
    // runs.
    if (count > iterations_left_) [[unlikely]]
      iterations_over_budget(budget_.iterations, at);
  }

  // A text computed on the way (by a filter or ~) is held to the output limit
  // too, so that text growing without being written cannot run away.
  void check_size(const Ref& value, TemplatePosition at) const {
    if (const auto* text = value->as_text(); text && text->size() > budget_.output_bytes)
        [[unlikely]]
      value_over_budget(budget_.output_bytes, at);
  }

  void bind_targets(Frame& frame, const Stmt& stmt, const TemplateValue& item) {
    // Drops the previous iteration's variables, including those the body set, so nothing carries
    // over from one pass to the next.
    frame.vars.clear();
    if (stmt.targets.size() == 1) {
      frame.bind(stmt.targets[0], item);
      return;
    }
    // With several targets each item must be a list of exactly that length: for targets a and b,
    // [1, 2] gives a = 1 and b = 2, while [1, 2, 3] or a plain number fails.
    const auto* parts = item.as_list();
    if (!parts || parts->size() != stmt.targets.size())
      render_fail("cannot unpack " + std::string(template_kind_name(item.kind())) + " into " +
                      std::to_string(stmt.targets.size()) + " names",
                  stmt.position);
    for (std::size_t i = 0; i < parts->size(); ++i) frame.bind(stmt.targets[i], (*parts)[i]);
  }

  void push_loop_frame(const LoopState* state) {
    Frame& frame = frames_.emplace_back();
    frame.vars.reserve(4);
    frame.loop = state;
  }

  // "for k, v in m | items" walks the map itself instead of building its pairs.
  const TemplateValue::Map* pairs_loop(const Stmt& stmt, TemplateValue& holder) {
    const ExprNode& iterable = *stmt.expr;
    if (stmt.targets.size() != 2 || stmt.loop_filter || iterable.kind != ExprKind::filter ||
        iterable.filter->name != "items")
      return nullptr;
    holder = eval(*iterable.operands[0]).take();
    const TemplateValue::Map* map = holder.as_map();
    if (!map) return nullptr;
    if (map->empty()) {
      body(stmt.else_body);
      return map;
    }
    LoopState state{0, map->size()};
    push_loop_frame(&state);
    for (const auto& [key, value] : *map) {
      charge_iteration(stmt.position);
      // Fetched anew on each pass: a nested loop in the body pushes onto frames_, which may
      // reallocate and move this frame.
      Frame& frame = frames_.back();
      frame.vars.clear();
      // The key is made into a new value that the frame owns, while the map's value already exists
      // and is only borrowed.
      frame.assign(stmt.targets[0], TemplateValue(key));
      frame.bind(stmt.targets[1], value);
      body(stmt.body);
      ++state.index0;
    }
    frames_.pop_back();
    return map;
  }

  void for_loop(const Stmt& stmt) {
    TemplateValue holder;
    if (pairs_loop(stmt, holder)) return;
    // Not a map after all: evaluate as written, so that the filter reports it.
    const TemplateValue iterable = eval(*stmt.expr).take();
    const TemplateValue::List* list = nullptr;
    std::vector<TemplateValue> own = iteration_items(iterable, stmt, list);
    std::vector<const TemplateValue*> items;
    const auto& source = list ? *list : own;
    items.reserve(source.size());
    // The pointers stay valid because neither `own` nor the list is changed after this point.
    for (const auto& item : source) items.push_back(&item);
    // The filter runs over all items before the first body, so that the loop's length and last are
    // known from the start: with 5 items of which 2 are kept, length is 2. Each item tested costs
    // an iteration, kept or not.
    if (stmt.loop_filter) {
      std::vector<const TemplateValue*> kept;
      for (const TemplateValue* item : items) {
        charge_iteration(stmt.position);
        // This frame has no loop state, so "loop" inside the filter means the enclosing loop, if
        // there is one.
        frames_.emplace_back();
        bind_targets(frames_.back(), stmt, *item);
        const bool keep = template_truthy(eval(*stmt.loop_filter).get());
        frames_.pop_back();
        if (keep) kept.push_back(item);
      }
      items = std::move(kept);
    }
    if (items.empty()) {
      // Runs before any loop frame is pushed, so a "set" in the else body goes to the enclosing
      // scope. An empty source and a filter that keeps nothing both lead here.
      body(stmt.else_body);
      return;
    }
    LoopState state{0, items.size()};
    push_loop_frame(&state);
    for (; state.index0 < items.size(); ++state.index0) {
      // An item the loop's filter kept has been paid for.
      if (!stmt.loop_filter) charge_iteration(stmt.position);
      bind_targets(frames_.back(), stmt, *items[state.index0]);
      body(stmt.body);
    }
    frames_.pop_back();
  }

  // ---- names ------------------------------------------------------------------
  // The innermost loop, unless a variable named "loop" hides it.
  const LoopState* loop_for_name() const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (frame->find("loop")) return nullptr;
      if (frame->loop) return frame->loop;
    }
    return nullptr;
  }

  // With three items, the first pass gives index 1, revindex 3 and revindex0 2; the last gives
  // index 3, revindex 1 and revindex0 0. An unknown name yields nullopt, which attribute() turns
  // into undefined.
  static std::optional<TemplateValue> loop_attribute(const LoopState& loop, std::string_view name) {
    const auto i = static_cast<std::int64_t>(loop.index0);
    const auto n = static_cast<std::int64_t>(loop.length);
    if (name == "index") return TemplateValue(i + 1);
    if (name == "index0") return TemplateValue(i);
    if (name == "revindex") return TemplateValue(n - i);
    if (name == "revindex0") return TemplateValue(n - i - 1);
    if (name == "first") return TemplateValue(i == 0);
    if (name == "last") return TemplateValue(i == n - 1);
    if (name == "length") return TemplateValue(n);
    return std::nullopt;
  }

  // Builds a snapshot for a bare "loop". Each name listed must be one loop_attribute knows,
  // because the result is dereferenced unchecked.
  static TemplateValue loop_value(const LoopState& loop) {
    TemplateValue::Map map;
    for (std::string_view name :
         {"index", "index0", "revindex", "revindex0", "first", "last", "length"})
      map.emplace(name, *loop_attribute(loop, name));
    return TemplateValue(std::move(map));
  }

  Ref name(const ExprNode& expr) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (const TemplateValue* value = frame->find(expr.text)) return Ref(*value);
      if (frame->loop && std::string_view(expr.text) == "loop")
        return Ref(loop_value(*frame->loop));
    }
    // The context comes last, so a variable or a running loop hides a context entry of the same
    // name.
    if (const TemplateValue* value = context_.find(expr.text)) return Ref(*value);
    return Ref(kUndefined);
  }

  // ---- expressions ------------------------------------------------------------
  // An item of `subject`: borrowed when the subject is, copied when the subject
  // is a temporary that dies with this step.
  static Ref member(const Ref& subject, const TemplateValue* found) {
    if (!found) return Ref(kUndefined);
    return subject.owned() ? Ref(TemplateValue(*found)) : Ref(*found);
  }

  Ref attribute(const ExprNode& expr) {
    const ExprNode& object = *expr.operands[0];
    // Computes the one attribute asked for instead of building the whole map that evaluating
    // "loop" would make.
    if (object.kind == ExprKind::name && std::string_view(object.text) == "loop")
      if (const LoopState* loop = loop_for_name()) {
        auto value = loop_attribute(*loop, expr.text);
        return value ? Ref(std::move(*value)) : Ref(kUndefined);
      }
    const Ref subject = eval(object);
    // A missing attribute gives undefined, but going one step further fails: if a exists without
    // b, a.b is undefined and a.b.c is an error.
    if (subject->is_undefined())
      render_fail("attribute access on an undefined value", expr.position);
    return member(subject, subject->find(expr.text));
  }

  Ref item(const ExprNode& expr) {
    const Ref subject = eval(*expr.operands[0]);
    if (subject->is_undefined()) render_fail("item access on an undefined value", expr.position);
    const Ref key = eval(*expr.operands[1]);
    // A text key looks up by name, just as attribute access does.
    if (const auto* text = key->as_text()) return member(subject, subject->find(*text));
    if (!key->is_integer()) return Ref(kUndefined);
    // Widened so that adding the size to a negative index is done in signed arithmetic.
    const Wide index = wide_of(key.get());
    if (const auto* list = subject->as_list()) {
      const Wide size = static_cast<Wide>(list->size());
      // Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and
      // is out of range. Out of range gives undefined, not an error.
      const Wide at = index < 0 ? index + size : index;
      if (at < 0 || at >= size) return Ref(kUndefined);
      return member(subject, &(*list)[static_cast<std::size_t>(at)]);
    }
    if (const auto* text = subject->as_text()) {
      // Text is indexed by character, not byte, so it is split first; each lookup costs time in
      // proportion to the whole text.
      std::vector<std::string> chars;
      for (std::size_t i = 0; i < text->size();) {
        std::size_t n = utf8_sequence_length(*text, i);
        if (n == 0) n = 1;
        chars.push_back(text->substr(i, n));
        i += n;
      }
      const Wide size = static_cast<Wide>(chars.size());
      const Wide at = index < 0 ? index + size : index;
      if (at < 0 || at >= size) return Ref(kUndefined);
      return Ref(TemplateValue(std::move(chars[static_cast<std::size_t>(at)])));
    }
    return Ref(kUndefined);
  }

  template <typename F>
  static auto guarded(TemplatePosition at, F&& f) {
    try {
      return f();
    } catch (FunctionFailure& failure) {
      render_fail(failure.message, at);
    }
  }

  Ref filter(const ExprNode& expr) {
    const Ref subject = eval(*expr.operands[0]);
    // Checked before the arguments are evaluated, so this error comes ahead of any error in them.
    if (subject->is_undefined() && !expr.filter->takes_undefined)
      render_fail("filter '" + std::string(expr.filter->name) + "' on an undefined value",
                  expr.position);
    std::vector<TemplateValue> args = arguments(expr);
    Ref result(guarded(expr.position, [&] { return expr.filter->fn(subject.get(), args); }));
    check_size(result, expr.position);
    return result;
  }

  Ref test(const ExprNode& expr) {
    // Unlike a filter, a test is handed an undefined subject and decides for itself.
    const Ref subject = eval(*expr.operands[0]);
    std::vector<TemplateValue> args = arguments(expr);
    const bool result = guarded(expr.position, [&] { return expr.test->fn(subject.get(), args); });
    // Negation flips the result: a test that holds gives true != true, so false.
    return Ref(TemplateValue(result != expr.negated));
  }

  std::vector<TemplateValue> arguments(const ExprNode& expr) {
    std::vector<TemplateValue> args;
    args.reserve(expr.operands.size() - 1);
    for (std::size_t i = 1; i < expr.operands.size(); ++i)
      args.push_back(expr.operands[i] ? eval(*expr.operands[i]).take() : TemplateValue());
    return args;
  }

  Ref eval(const ExprNode& expr) {
    switch (expr.kind) {
      case ExprKind::literal:
        return Ref(expr.value);
      case ExprKind::name:
        return name(expr);
      case ExprKind::attribute:
        return attribute(expr);
      case ExprKind::item:
        return item(expr);
      case ExprKind::list: {
        TemplateValue::List items;
        items.reserve(expr.operands.size());
        for (const auto& operand : expr.operands) items.push_back(eval(*operand).take());
        return Ref(TemplateValue(std::move(items)));
      }
      case ExprKind::not_:
        return Ref(TemplateValue(!template_truthy(eval(*expr.operands[0]).get())));
      case ExprKind::negate: {
        const Ref value = eval(*expr.operands[0]);
        return Ref(guarded(expr.position, [&] { return negate(value.get()); }));
      }
      case ExprKind::plus: {
        Ref value = eval(*expr.operands[0]);
        // Called only for its type check: a value that cannot be negated fails here, and the
        // result is dropped so the operand comes back unchanged.
        guarded(expr.position, [&] { return negate(value.get()); });
        return value;
      }
      case ExprKind::arithmetic: {
        TemplateValue value = eval(*expr.operands[0]).take();
        // Folds from left to right, with ops[i - 1] standing between operands i - 1 and i: 10 - 3
        // - 2 becomes 7, then 5.
        for (std::size_t i = 1; i < expr.operands.size(); ++i) {
          const Ref right = eval(*expr.operands[i]);
          value = guarded(expr.position,
                          [&] { return arithmetic(expr.ops[i - 1], value, right.get()); });
        }
        return Ref(std::move(value));
      }
      case ExprKind::concat: {
        std::string text;
        for (const auto& operand : expr.operands) {
          const TemplatePrint written =
              append_template_printed(text, eval(*operand).get(), budget_.output_bytes);
          if (written == TemplatePrint::undefined)
            render_fail("undefined value inside a list or map", expr.position);
          if (written == TemplatePrint::too_large)
            value_over_budget(budget_.output_bytes, expr.position);
        }
        return Ref(TemplateValue(std::move(text)));
      }
      case ExprKind::compare: {
        Ref left = eval(*expr.operands[0]);
        // A chain such as a < b < c compares neighbours and holds only if each pair does. The
        // right side moves on to become the next left, so each operand is evaluated at most once,
        // and none after the first pair that fails.
        for (std::size_t i = 1; i < expr.operands.size(); ++i) {
          Ref right = eval(*expr.operands[i]);
          const bool holds = guarded(
              expr.position, [&] { return compare(expr.ops[i - 1], left.get(), right.get()); });
          if (!holds) return Ref(TemplateValue(false));
          left = std::move(right);
        }
        return Ref(TemplateValue(true));
      }
      case ExprKind::and_:
      case ExprKind::or_: {
        const bool is_or = expr.kind == ExprKind::or_;
        for (std::size_t i = 0;; ++i) {
          Ref value = eval(*expr.operands[i]);
          // Yields the deciding operand itself, not a boolean: "or" stops at the first truthy
          // value, "and" at the first falsy one, and the last operand is returned as it is. Later
          // operands are not evaluated.
          if (i + 1 == expr.operands.size() || template_truthy(value.get()) == is_or) return value;
        }
      }
      case ExprKind::conditional:
        // Operand 1 is the condition, 0 the value if it holds and 2 the else value, which may be
        // null and then gives undefined. Only the chosen side is evaluated.
        if (template_truthy(eval(*expr.operands[1]).get())) return eval(*expr.operands[0]);
        return expr.operands[2] ? eval(*expr.operands[2]) : Ref(kUndefined);
      case ExprKind::filter:
        return filter(expr);
      case ExprKind::test:
        return test(expr);
    }
    return Ref(kUndefined);
  }

  const TemplateValue& context_;
  // A pointer rather than a reference, because a set block swaps it for its own string while its
  // body runs.
  std::string* out_;
  const TemplateBudget& budget_;
  std::size_t output_left_;
  std::size_t iterations_left_;
  // Most templates nest a loop or two: no allocation for the scopes.
  boost::container::small_vector<Frame, 4> frames_;
};

}  // namespace

// Appends to `out` without clearing it, and the budget counts only the bytes added. On failure
// `out` keeps what was written up to that point, so the caller has to check the result before
// using the text.
std::expected<void, TemplateError> render_template(const CompiledTemplate& compiled,
                                                   const TemplateValue& context, std::string& out,
                                                   const TemplateBudget& budget) {
  try {
    Renderer(context, out, budget).body(compiled.body);
    return {};
  } catch (RenderFailure& failure) {
    return std::unexpected(std::move(failure.error));
  } catch (const std::bad_alloc&) {
    // What the budget does not foresee (a filter building a huge list) still
    // ends this render only, never the process.
    return std::unexpected(TemplateError("not enough memory to render"));
  } catch (const std::length_error&) {
    return std::unexpected(TemplateError("not enough memory to render"));
  }
}

}  // namespace kavo::util::template_impl
