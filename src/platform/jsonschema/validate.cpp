// Evaluation of a compiled schema against an instance.
//
// One recursive walk over schema and instance together. Annotations that
// "unevaluatedProperties" and "unevaluatedItems" depend on are kept as one flag per member
// (or item) of the current instance and are only collected where such a keyword can see
// them: a schema collects them for its in-place applicators ($ref, allOf, if/then/else, ...)
// when it or its caller needs them, and annotations of failing subschemas are dropped. The
// dynamic scope is the stack of schema resources entered, outermost first, which
// "$dynamicRef" and "$recursiveRef" search. A reference that comes back to the same schema
// at the same instance location would loop for ever, so it is reported instead, and the
// depth of evaluation is bounded.
#include <algorithm>
#include <re2/re2.h>
#include <unordered_set>

#include "platform/stack.h"
#include "platform/jsonschema/internal.h"

namespace ozt::jsonschema {

using namespace detail;

namespace {

// Counts the schemas open at once, that is the size of stack_. eval also asks for the remaining
// native stack, whichever runs out first.
constexpr size_t kMaxEvalDepth = 1000;
// Schemas like nested anyOf over the same references can take exponential time, so one
// validation may evaluate this many schemas plus a share per value of the instance before
// it gives up with a report.
constexpr uint64_t kBaseEvaluations = 1'000'000;
// Reports stop growing after this many details (the first ones are the useful ones).
constexpr size_t kMaxDetails = 100;
// Share added to the budget per value: an instance of 10 values may use 1,000,000 + 4,000
// evaluations.
constexpr uint64_t kEvaluationsPerValue = 400;

// Containers count as values themselves, so {"a": [1, 2]} gives 4. This walks the whole instance,
// which is why eval calls it at most once.
uint64_t CountValues(const json::Value& v) {
  uint64_t n = 1;
  if (v.isArray()) {
    for (const auto& item : v.asArray()) n += CountValues(item);
  } else if (v.isObject()) {
    for (const auto& m : v.asObject()) n += CountValues(m.value);
  }
  return n;
}

// Flags are indexed by the position of a member or item in the current instance. They may only be
// combined with flags of that same instance.
struct Annotations {
  std::vector<char> props;
  std::vector<char> items;

  void init(const json::Value& v) {
    if (v.isObject()) props.assign(v.asObject().size(), 0);
    if (v.isArray()) items.assign(v.asArray().size(), 0);
  }
  // A flag set on either side stays set. The bounds checks make merging flags that were never
  // initialized a no-op.
  void merge(const Annotations& o) {
    for (size_t i = 0; i < props.size() && i < o.props.size(); ++i) props[i] |= o.props[i];
    for (size_t i = 0; i < items.size() && i < o.items.size(); ++i) items[i] |= o.items[i];
  }
};

// A null name marks an array item, and only then does index count. The name is borrowed from the
// instance, so a segment must not outlive the member it points to.
struct PathSeg {
  const std::string* name;
  size_t index;
};

std::string_view ValueTypeName(const json::Value& v) { return json::TypeName(v.type()); }

// Integers are recognized by value, so 1.0 and 1e2 qualify. A literal without a point or exponent
// is accepted at once, and a number without a decimal form is not an integer.
bool IsIntegerValue(const json::Value& v) {
  const std::string& lit = v.numberLiteral();
  if (!lit.empty() && lit.find_first_of(".eE") == std::string::npos) return true;
  auto d = DecimalOf(v);
  return d && d->isInteger();
}

// Names the bits in table order, so a mask of string and null always reads "null or string".
std::string TypeList(uint32_t types) {
  static const std::pair<uint32_t, std::string_view> kNames[] = {
      {kTypeNull, "null"},     {kTypeBoolean, "boolean"}, {kTypeInteger, "integer"},
      {kTypeNumber, "number"}, {kTypeString, "string"},   {kTypeArray, "array"},
      {kTypeObject, "object"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if (types & bit) {
      if (!out.empty()) out += " or ";
      out += name;
    }
  }
  return out;
}

std::string QuoteList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += Quote(n);
  }
  return out;
}

// Holds the state of a single validation. Counters, budget and the stop reason are never reset, so
// each instance needs a new Evaluator.
class Evaluator {
 public:
  explicit Evaluator(const json::Value& root) : root_(&root) {}

  // Passing null for ann means that the caller needs no annotations; null for errs means that only
  // the verdict counts, which lets evaluation stop at the first failure.
  bool eval(const Node* n, const json::Value& v, Annotations* ann, std::vector<Detail>* errs) {
    // Once evaluation has stopped, every further call fails at once, so the walk unwinds quickly.
    // The verdicts on the way up no longer matter.
    if (abort_) return false;
    // Boolean schemas are settled before the depth and budget checks, so they cost no budget and
    // never appear on stack_.
    if (n->isBool) {
      if (n->boolValue) return true;
      fail(errs, n, "", "no value is allowed here (false schema)");
      return false;
    }
    if (stack_.size() >= kMaxEvalDepth || !stack::RoomLeft()) {
      abortWith(n, "", "schema evaluation nested too deeply");
      return false;
    }
    // The instance is counted only once the base budget is spent, so ordinary validations never
    // pay for that walk. The comparison after it then uses the extended budget.
    if (++evaluations_ > budget_ && !budgetExtended_) {
      budgetExtended_ = true;
      budget_ += kEvaluationsPerValue * CountValues(*root_);
    }
    if (evaluations_ > budget_) {
      abortWith(n, "", fmt::format("schema evaluation too expensive: gave up after {} steps",
                                   budget_));
      return false;
    }
    stack_.push_back({n, &v});
    // A resource is pushed only when it differs from the innermost one. Going from A to B and back
    // leaves A, B, A, and searches from the front still meet the outermost first.
    bool pushed = scope_.empty() || scope_.back() != n->resource;
    if (pushed) scope_.push_back(n->resource);
    Annotations local;
    Annotations* la = nullptr;
    // A schema may need flags for its own unevaluated keywords even if its caller wants none, so
    // they are gathered locally.
    if (ann != nullptr || n->needsAnnotations) {
      local.init(v);
      la = &local;
    }
    bool ok = keywords(n, v, la, errs);
    // Both stacks are popped here and not in keywords, whose many early returns would otherwise
    // leave them unbalanced.
    if (pushed) scope_.pop_back();
    stack_.pop_back();
    // Flags reach the caller only when the whole schema holds. This is the single place where
    // those of a failing schema are dropped.
    if (ok && ann != nullptr) ann->merge(local);
    return ok;
  }

 private:
  // ---- locations and reports ----

  std::string instancePointer() const {
    std::string out;
    for (const auto& seg : instPath_) {
      out += '/';
      if (seg.name != nullptr) {
        out += EscapePointerToken(*seg.name);
      } else {
        out += std::to_string(seg.index);
      }
    }
    return out;
  }

  std::string keywordPointer(std::string_view keyword) const {
    std::string out;
    // Path pieces are joined as they are, without escaping, so an edge's path must already be
    // valid pointer text.
    for (std::string_view seg : kwPath_) {
      out += '/';
      out += seg;
    }
    if (!keyword.empty()) {
      out += '/';
      out += keyword;
    }
    return out;
  }

  // Records a failure without deciding the verdict; callers track that themselves. keywordLocation
  // follows the route taken through references, while absoluteKeywordLocation names the schema
  // object reached.
  void fail(std::vector<Detail>* errs, const Node* n, std::string_view keyword, std::string message,
            std::vector<Detail> causes = {}) {
    // Leaving before any location is built keeps evaluation without details cheap.
    if (errs == nullptr) return;
    // The limit spans the whole validation, nested causes included, not each list separately.
    if (details_ >= kMaxDetails) {
      truncated_ = true;
      return;
    }
    ++details_;
    Detail d;
    d.instanceLocation = instancePointer();
    d.keywordLocation = keywordPointer(keyword);
    d.absoluteKeywordLocation = n->location;
    if (!keyword.empty()) {
      d.absoluteKeywordLocation += '/';
      d.absoluteKeywordLocation += keyword;
    }
    d.message = std::move(message);
    d.causes = std::move(causes);
    errs->push_back(std::move(d));
  }

  void abortWith(const Node* n, std::string_view keyword, std::string message) {
    // The first reason is kept. It is stored apart from errs, so a loop found beneath a "not",
    // where nobody collects details, still gets reported.
    if (abort_) return;
    Detail d;
    d.instanceLocation = instancePointer();
    d.keywordLocation = keywordPointer(keyword);
    d.absoluteKeywordLocation = n->location;
    if (!keyword.empty()) {
      d.absoluteKeywordLocation += '/';
      d.absoluteKeywordLocation += keyword;
    }
    d.message = std::move(message);
    abort_ = std::move(d);
  }

  bool collecting(const std::vector<Detail>* errs) const {
    // When the limit is reached, callers hand null to their branches, which can then stop at the
    // first failure.
    return errs != nullptr && details_ < kMaxDetails;
  }

 public:
  bool truncated() const { return truncated_; }
  // Set when evaluation had to stop (a loop, too deep, too expensive): the instance is then
  // invalid whatever the keywords above the stopping point concluded (a "not" would invert it).
  const std::optional<Detail>& aborted() const { return abort_; }

 private:
  // Evaluates `e` in place (same instance).
  bool inPlace(const Edge& e, const json::Value& v, Annotations* ann, std::vector<Detail>* errs) {
    // The value stays the same, so only the keyword path grows and the annotations can be passed
    // on.
    kwPath_.push_back(e.path);
    bool ok = eval(e.node, v, ann, errs);
    kwPath_.pop_back();
    return ok;
  }

  // Evaluates `e` against a member or item of the instance.
  bool at(const Edge& e, const json::Value& v, PathSeg seg, std::vector<Detail>* errs) {
    // The schema "true" is answered without touching the paths.
    if (e.node->isBool && e.node->boolValue) return true;
    instPath_.push_back(seg);
    kwPath_.push_back(e.path);
    // Annotations of a child describe the child's own members, not this instance, so none are
    // requested.
    bool ok = eval(e.node, v, nullptr, errs);
    kwPath_.pop_back();
    instPath_.pop_back();
    return ok;
  }

  // Follows a reference; a reference that leads back to a schema already being evaluated
  // at this same instance location can never finish.
  bool follow(const Node* from, const Edge& e, const Node* target, const json::Value& v,
              Annotations* ann, std::vector<Detail>* errs) {
    // Values are compared by address, which identifies the location. A schema "{"$ref": "#"}"
    // finds itself with the same value and stops, while a tree schema that refers to itself below
    // "children" arrives with another value each time and may go on.
    for (const auto& [node, inst] : stack_) {
      if (node == target && inst == &v) {
        abortWith(from, e.path,
                  fmt::format("reference cycle: {} is reached again without consuming the value",
                              target->location));
        return false;
      }
    }
    kwPath_.push_back(e.path);
    bool ok = eval(target, v, ann, errs);
    kwPath_.pop_back();
    return ok;
  }

  // ---- keywords ----

  bool keywords(const Node* n, const json::Value& v, Annotations* ann, std::vector<Detail>* errs) {
    bool ok = true;
    // Records a failure; false when evaluation may stop (nobody wants the details).
    auto bad = [&]() {
      ok = false;
      return errs != nullptr;
    };

    if (n->ref.node != nullptr) {
      // This pattern recurs below: bad() runs only after a failure, records it, and the method
      // returns early only when no details are wanted.
      if (!follow(n, n->ref, n->ref.node, v, ann, errs) && !bad()) return false;
    }
    if (n->dynamicRef.node != nullptr) {
      const Node* target = n->dynamicRef.node;
      if (!n->dynamicRefAnchor.empty()) {
        // The search runs from the outermost resource inward, so a schema that extends another can
        // supply its own anchor. If no resource has it, the statically resolved target stays.
        for (const Resource* r : scope_) {
          auto it = r->dynamicAnchors.find(n->dynamicRefAnchor);
          if (it != r->dynamicAnchors.end()) {
            target = it->second;
            break;
          }
        }
      }
      if (!follow(n, n->dynamicRef, target, v, ann, errs) && !bad()) return false;
    }
    if (n->recursiveRef.node != nullptr) {
      const Node* target = n->recursiveRef.node;
      if (n->recursiveRefDynamic) {
        // Here the outermost resource marked as a recursive anchor wins, and the target is its
        // root rather than a named anchor.
        for (const Resource* r : scope_) {
          if (r->recursiveAnchor && r->root != nullptr) {
            target = r->root;
            break;
          }
        }
      }
      if (!follow(n, n->recursiveRef, target, v, ann, errs) && !bad()) return false;
    }

    if (n->hasType) {
      bool match = false;
      switch (v.type()) {
        case json::Type::Null:
          match = n->types & kTypeNull;
          break;
        case json::Type::Bool:
          match = n->types & kTypeBoolean;
          break;
        case json::Type::Number:
          // "number" accepts every number, and "integer" alone needs the check by value, so 2.0
          // passes and 2.5 does not.
          match = (n->types & kTypeNumber) || ((n->types & kTypeInteger) && IsIntegerValue(v));
          break;
        case json::Type::String:
          match = n->types & kTypeString;
          break;
        case json::Type::Array:
          match = n->types & kTypeArray;
          break;
        case json::Type::Object:
          match = n->types & kTypeObject;
          break;
      }
      if (!match) {
        fail(errs, n, "type",
             fmt::format("got {}, want {}", ValueTypeName(v), TypeList(n->types)));
        if (!bad()) return false;
      }
    }
    if (n->hasEnum) {
      bool found = std::any_of(n->enumValues.begin(), n->enumValues.end(),
                               [&](const json::Value& e) { return JSONEqual(e, v); });
      if (!found) {
        if (errs != nullptr) {
          std::string list;
          for (const auto& e : n->enumValues) {
            if (!list.empty()) list += ", ";
            // Bounds the message for long enumerations: past 200 bytes the rest is replaced by
            // "...".
            if (list.size() > 200) {
              list += "...";
              break;
            }
            list += Preview(e, 40);
          }
          fail(errs, n, "enum", fmt::format("value must be one of {}", list));
        }
        if (!bad()) return false;
      }
    }
    if (n->hasConst && !JSONEqual(n->constValue, v)) {
      if (errs != nullptr) {
        fail(errs, n, "const", fmt::format("value must be {}", Preview(n->constValue)));
      }
      if (!bad()) return false;
    }

    // Keywords for other types are ignored, as JSON Schema prescribes: "minLength" says nothing
    // about a number. The helpers have already reported, so bad() only updates the verdict.
    switch (v.type()) {
      case json::Type::Number:
        if (!numberKeywords(n, v, errs) && !bad()) return false;
        break;
      case json::Type::String:
        if (!stringKeywords(n, v, errs) && !bad()) return false;
        break;
      case json::Type::Array:
        if (!arrayKeywords(n, v, ann, errs) && !bad()) return false;
        break;
      case json::Type::Object:
        if (!objectKeywords(n, v, ann, errs) && !bad()) return false;
        break;
      default:
        break;
    }

    for (const Edge& e : n->allOf) {
      if (!inPlace(e, v, ann, errs) && !bad()) return false;
    }
    if (!n->anyOf.empty()) {
      std::vector<Detail> causes;
      bool any = false;
      for (const Edge& e : n->anyOf) {
        Annotations branch;
        if (ann != nullptr) branch.init(v);
        // Causes are gathered only until a branch matches, since they are of use only if every
        // branch fails.
        if (inPlace(e, v, ann != nullptr ? &branch : nullptr, collecting(errs) && !any ? &causes : nullptr)) {
          any = true;
          // Without annotations one match settles it. With them the remaining branches must run as
          // well, because every matching branch adds its flags.
          if (ann == nullptr) break;
          ann->merge(branch);
        }
      }
      if (!any) {
        fail(errs, n, "anyOf", "does not match any schema of anyOf", std::move(causes));
        if (!bad()) return false;
      }
    }
    if (!n->oneOf.empty()) {
      std::vector<Detail> causes;
      std::vector<size_t> matched;
      Annotations chosen;
      for (size_t i = 0; i < n->oneOf.size(); ++i) {
        Annotations branch;
        if (ann != nullptr) branch.init(v);
        // Branches after the first match run without details: from then on only a second match
        // matters.
        if (inPlace(n->oneOf[i], v, ann != nullptr ? &branch : nullptr,
                    collecting(errs) && matched.empty() ? &causes : nullptr)) {
          matched.push_back(i);
          // Two matches already prove the failure. The flags of the first are then not merged
          // either.
          if (matched.size() > 1) break;
          chosen = std::move(branch);
        }
      }
      if (matched.empty()) {
        fail(errs, n, "oneOf", "does not match any schema of oneOf", std::move(causes));
        if (!bad()) return false;
      } else if (matched.size() > 1) {
        fail(errs, n, "oneOf",
             fmt::format("matches the schemas at {} and {} of oneOf, must match exactly one",
                         matched[0], matched[1]));
        if (!bad()) return false;
      } else if (ann != nullptr) {
        ann->merge(chosen);
      }
    }
    if (n->notSchema.node != nullptr) {
      // A failure inside "not" is the wanted outcome, so neither details nor annotations are
      // collected.
      if (inPlace(n->notSchema, v, nullptr, nullptr)) {
        fail(errs, n, "not", "must not match the schema of not");
        if (!bad()) return false;
      }
    }
    if (n->ifSchema.node != nullptr) {
      Annotations cond;
      if (ann != nullptr) cond.init(v);
      // A failing condition only selects "else" and is no error itself, hence the null for errs.
      // The flags of the condition count only when it matched.
      if (inPlace(n->ifSchema, v, ann != nullptr ? &cond : nullptr, nullptr)) {
        if (ann != nullptr) ann->merge(cond);
        if (n->thenSchema.node != nullptr && !inPlace(n->thenSchema, v, ann, errs) && !bad()) {
          return false;
        }
      } else if (n->elseSchema.node != nullptr && !inPlace(n->elseSchema, v, ann, errs) &&
                 !bad()) {
        return false;
      }
    }

    // The unevaluated keywords see everything above, so they come last.
    if (n->unevaluatedItems.node != nullptr && v.isArray() && ann != nullptr) {
      const auto& arr = v.asArray();
      bool good = true;
      for (size_t i = 0; i < arr.size(); ++i) {
        if (ann->items[i]) continue;
        if (!at(n->unevaluatedItems, arr[i], {nullptr, i}, errs)) {
          good = false;
          if (errs == nullptr) break;
        }
      }
      if (!good && !bad()) return false;
      // Every item is now evaluated, so an "unevaluatedItems" in an enclosing schema finds none
      // left over.
      if (good) std::fill(ann->items.begin(), ann->items.end(), 1);
    }
    if (n->unevaluatedProperties.node != nullptr && v.isObject() && ann != nullptr) {
      const auto& obj = v.asObject();
      bool good = true;
      size_t i = 0;
      // i advances together with the iterator because the flags are addressed by member position.
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        if (ann->props[i]) continue;
        if (!at(n->unevaluatedProperties, it->value, {&it->name, 0}, errs)) {
          good = false;
          if (errs == nullptr) break;
        }
      }
      if (!good && !bad()) return false;
      if (good) std::fill(ann->props.begin(), ann->props.end(), 1);
    }
    return ok;
  }

  bool numberKeywords(const Node* n, const json::Value& v, std::vector<Detail>* errs) {
    // Leaves before the number is converted to a decimal, which schemas without numeric limits do
    // not need.
    if (!n->multipleOf && !n->maximum && !n->minimum && !n->exclusiveMaximum &&
        !n->exclusiveMinimum) {
      return true;
    }
    auto d = DecimalOf(v);
    if (!d) {
      fail(errs, n, "", "number is not finite");
      return false;
    }
    bool ok = true;
    // Returns whether to go on, not whether the bound held: a failure clears ok and still returns
    // true while details are wanted.
    auto check = [&](bool good, std::string_view kw, std::string_view op, const Decimal& bound) {
      if (good) return true;
      ok = false;
      fail(errs, n, kw,
           fmt::format("must be {} {} but found {}", op, FormatDecimal(bound), FormatDecimal(*d)));
      return errs != nullptr;
    };
    if (n->maximum) {
      int c = CompareDecimal(*d, *n->maximum);
      // With maximumExclusive the same limit becomes strict, so 5 fails a maximum of 5, and the
      // report still names "maximum". The minimum works the same way.
      if (!check(n->maximumExclusive ? c < 0 : c <= 0, "maximum", n->maximumExclusive ? "<" : "<=",
                 *n->maximum)) {
        return false;
      }
    }
    if (n->minimum) {
      int c = CompareDecimal(*d, *n->minimum);
      if (!check(n->minimumExclusive ? c > 0 : c >= 0, "minimum", n->minimumExclusive ? ">" : ">=",
                 *n->minimum)) {
        return false;
      }
    }
    if (n->exclusiveMaximum &&
        !check(CompareDecimal(*d, *n->exclusiveMaximum) < 0, "exclusiveMaximum", "<",
               *n->exclusiveMaximum)) {
      return false;
    }
    if (n->exclusiveMinimum &&
        !check(CompareDecimal(*d, *n->exclusiveMinimum) > 0, "exclusiveMinimum", ">",
               *n->exclusiveMinimum)) {
      return false;
    }
    // Decimal arithmetic makes 0.3 a multiple of 0.1, which binary doubles would deny.
    if (n->multipleOf && !IsMultipleOf(*d, *n->multipleOf)) {
      ok = false;
      fail(errs, n, "multipleOf",
           fmt::format("{} is not a multiple of {}", FormatDecimal(*d), FormatDecimal(*n->multipleOf)));
    }
    return ok;
  }

  bool stringKeywords(const Node* n, const json::Value& v, std::vector<Detail>* errs) {
    bool ok = true;
    const std::string& s = v.asString();
    if (n->minLength || n->maxLength) {
      // Lengths are in characters, not bytes, and are counted once for both limits.
      size_t len = CountCodePoints(s);
      if (n->minLength && len < *n->minLength) {
        ok = false;
        fail(errs, n, "minLength",
             fmt::format("length must be >= {} but found {}", *n->minLength, len));
        if (errs == nullptr) return false;
      }
      if (n->maxLength && len > *n->maxLength) {
        ok = false;
        fail(errs, n, "maxLength",
             fmt::format("length must be <= {} but found {}", *n->maxLength, len));
        if (errs == nullptr) return false;
      }
    }
    if (n->pattern && !RegexSearch(*n->pattern, s)) {
      ok = false;
      fail(errs, n, "pattern",
           fmt::format("{} does not match pattern {}", Preview(v), Quote(n->patternSource)));
    }
    return ok;
  }

  bool arrayKeywords(const Node* n, const json::Value& v, Annotations* ann,
                     std::vector<Detail>* errs) {
    const auto& arr = v.asArray();
    bool ok = true;
    auto bad = [&]() {
      ok = false;
      return errs != nullptr;
    };
    if (n->minItems && arr.size() < *n->minItems) {
      fail(errs, n, "minItems",
           fmt::format("must have >= {} items but found {}", *n->minItems, arr.size()));
      if (!bad()) return false;
    }
    if (n->maxItems && arr.size() > *n->maxItems) {
      fail(errs, n, "maxItems",
           fmt::format("must have <= {} items but found {}", *n->maxItems, arr.size()));
      if (!bad()) return false;
    }
    if (n->uniqueItems && arr.size() > 1) {
      std::optional<std::pair<size_t, size_t>> dup;
      // Up to 16 items, at most 120 pairs are compared directly, without building any keys. Longer
      // arrays use a hash table to avoid quadratic time.
      if (arr.size() <= 16) {
        for (size_t i = 0; i < arr.size() && !dup; ++i) {
          for (size_t j = i + 1; j < arr.size(); ++j) {
            if (JSONEqual(arr[i], arr[j])) {
              dup = {i, j};
              break;
            }
          }
        }
      } else {
        std::unordered_map<std::string, size_t> seen;
        for (size_t i = 0; i < arr.size(); ++i) {
          std::string key;
          AppendCanonicalKey(key, arr[i]);
          // The map keeps the index where a key first occurred, so the report can name both items.
          auto [it, inserted] = seen.emplace(std::move(key), i);
          if (!inserted) {
            dup = {it->second, i};
            break;
          }
        }
      }
      if (dup) {
        fail(errs, n, "uniqueItems",
             fmt::format("items at {} and {} are equal", dup->first, dup->second));
        if (!bad()) return false;
      }
    }
    // Positional schemas beyond the end of the array are skipped, and "items" later starts where
    // they stop.
    size_t prefix = std::min(n->prefixItems.size(), arr.size());
    for (size_t i = 0; i < prefix; ++i) {
      if (!at(n->prefixItems[i], arr[i], {nullptr, i}, errs) && !bad()) return false;
      // The flag is set even if the item failed, so "unevaluatedItems" of this schema does not
      // report it again. eval drops the flags of a failing schema anyway.
      if (ann != nullptr) ann->items[i] = 1;
    }
    if (n->items.node != nullptr) {
      for (size_t i = prefix; i < arr.size(); ++i) {
        if (!at(n->items, arr[i], {nullptr, i}, errs) && !bad()) return false;
        if (ann != nullptr) ann->items[i] = 1;
      }
    }
    if (n->contains.node != nullptr) {
      size_t matches = 0;
      // Only draft 2020-12 lets items matched by "contains" count as evaluated.
      bool marks = ann != nullptr && n->draft == Draft::Draft2020_12;
      for (size_t i = 0; i < arr.size(); ++i) {
        // An item that does not match is no failure, so details are off. All items are tried,
        // because the count is needed for the upper limit and the messages.
        if (at(n->contains, arr[i], {nullptr, i}, nullptr)) {
          ++matches;
          if (marks) ann->items[i] = 1;
        }
      }
      // Without "minContains" one match is required; an explicit 0 makes the lower limit always
      // hold.
      size_t min = n->minContains.value_or(1);
      if (matches < min) {
        fail(errs, n, n->minContains ? "minContains" : "contains",
             matches == 0 && min == 1
                 ? std::string("no item matches the schema of contains")
                 : fmt::format("must have >= {} items matching contains but found {}", min,
                               matches));
        if (!bad()) return false;
      }
      if (n->maxContains && matches > *n->maxContains) {
        fail(errs, n, "maxContains",
             fmt::format("must have <= {} items matching contains but found {}",
                         *n->maxContains, matches));
        if (!bad()) return false;
      }
    }
    return ok;
  }

  bool objectKeywords(const Node* n, const json::Value& v, Annotations* ann,
                      std::vector<Detail>* errs) {
    const auto& obj = v.asObject();
    bool ok = true;
    auto bad = [&]() {
      ok = false;
      return errs != nullptr;
    };
    if (n->minProperties && obj.size() < *n->minProperties) {
      fail(errs, n, "minProperties",
           fmt::format("must have >= {} properties but found {}", *n->minProperties, obj.size()));
      if (!bad()) return false;
    }
    if (n->maxProperties && obj.size() > *n->maxProperties) {
      fail(errs, n, "maxProperties",
           fmt::format("must have <= {} properties but found {}", *n->maxProperties, obj.size()));
      if (!bad()) return false;
    }
    if (!n->required.empty()) {
      // Both lists are sorted by name: walk them side by side.
      std::vector<std::string> missing;
      // The iterator is not advanced on a match and never moves back, so the cost is one pass over
      // both lists. Unsorted names would be reported as missing.
      auto it = obj.begin();
      for (const auto& name : n->required) {
        while (it != obj.end() && it->name < name) ++it;
        if (it == obj.end() || it->name != name) {
          missing.push_back(name);
          if (errs == nullptr) break;
        }
      }
      if (!missing.empty()) {
        fail(errs, n, "required", "missing required properties " + QuoteList(missing));
        if (!bad()) return false;
      }
    }
    for (const auto& [name, needed] : n->dependentRequired) {
      if (!obj.contains(name)) continue;
      std::vector<std::string> missing;
      for (const auto& req : needed) {
        if (!obj.contains(req)) missing.push_back(req);
      }
      if (!missing.empty()) {
        // The property name becomes part of a pointer, so a "/" or "~" in it has to be escaped.
        fail(errs, n, n->dependentRequiredKeyword + "/" + EscapePointerToken(name),
             fmt::format("property {} requires properties {}", Quote(name), QuoteList(missing)));
        if (!bad()) return false;
      }
    }
    for (const auto& [name, edge] : n->dependentSchemas) {
      if (!obj.contains(name)) continue;
      // The schema applies to the whole object, not to the member that triggered it, so its
      // annotations count here.
      if (!inPlace(edge, v, ann, errs) && !bad()) return false;
    }

    // matched covers only this schema's own "properties" and "patternProperties". ann->props
    // cannot replace it, because it also holds flags from references and dependent schemas, which
    // "additionalProperties" must not see.
    bool needMatched = n->additionalProperties.node != nullptr;
    std::vector<char> matched;
    if (needMatched) matched.assign(obj.size(), 0);
    if (!n->properties.empty()) {
      // Both lists are sorted by name: walk them side by side.
      auto it = obj.begin();
      size_t i = 0;
      for (const auto& [name, edge] : n->properties) {
        while (it != obj.end() && it->name < name) {
          ++it;
          ++i;
        }
        // The schema names still to come are larger than every member, so none of them can be
        // present.
        if (it == obj.end()) break;
        if (it->name != name) continue;
        if (needMatched) matched[i] = 1;
        if (ann != nullptr) ann->props[i] = 1;
        if (!at(edge, it->value, {&it->name, 0}, errs) && !bad()) return false;
      }
    }
    if (!n->patternProperties.empty()) {
      size_t i = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        // Every matching pattern applies, and a member already checked through "properties" is
        // checked again here.
        for (const auto& pe : n->patternProperties) {
          if (!RegexSearch(*pe.re, it->name)) continue;
          if (needMatched) matched[i] = 1;
          if (ann != nullptr) ann->props[i] = 1;
          if (!at(pe.edge, it->value, {&it->name, 0}, errs) && !bad()) return false;
        }
      }
    }
    if (n->additionalProperties.node != nullptr) {
      const Edge& add = n->additionalProperties;
      std::vector<std::string> refused;
      size_t i = 0;
      for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
        if (matched[i]) continue;
        if (ann != nullptr) ann->props[i] = 1;
        // A schema of "false" is handled apart so that all refused members share one report
        // instead of getting one each.
        if (add.node->isBool) {
          if (!add.node->boolValue) {
            refused.push_back(it->name);
            if (errs == nullptr) return false;
          }
          continue;
        }
        if (!at(add, it->value, {&it->name, 0}, errs) && !bad()) return false;
      }
      if (!refused.empty()) {
        fail(errs, n, "additionalProperties",
             fmt::format("additional properties {} are not allowed", QuoteList(refused)));
        // No early return is needed: without errs the loop has already returned at the first
        // refused member.
        ok = false;
      }
    }
    if (n->propertyNames.node != nullptr) {
      for (const auto& m : obj) {
        json::Value name(m.name);
        std::vector<Detail> causes;
        // The name is checked as a string value of its own. Only the keyword path is extended, so
        // reports point to the object that holds the member.
        kwPath_.push_back(n->propertyNames.path);
        bool good = eval(n->propertyNames.node, name, nullptr, collecting(errs) ? &causes : nullptr);
        kwPath_.pop_back();
        if (!good) {
          fail(errs, n, "propertyNames", fmt::format("property name {} is not valid", Quote(m.name)),
               std::move(causes));
          if (!bad()) return false;
        }
      }
    }
    return ok;
  }

  // Schemas being evaluated with their values, innermost last. It serves both the depth limit and
  // the search for reference loops.
  std::vector<std::pair<const Node*, const json::Value*>> stack_;
  const json::Value* root_;
  uint64_t evaluations_ = 0;
  size_t details_ = 0;
  bool truncated_ = false;
  uint64_t budget_ = kBaseEvaluations;
  bool budgetExtended_ = false;
  std::optional<Detail> abort_;
  std::vector<const Resource*> scope_;
  // Pushes and pops on this path and the next must stay paired, because every report reads its
  // location from them.
  std::vector<PathSeg> instPath_;
  // These views borrow the text held by the edges of the compiled schema, which has to outlive the
  // Evaluator.
  std::vector<std::string_view> kwPath_;
};

// Writes one line per detail, with two spaces for each level of nesting. The line break goes in
// front, so the text never ends in one.
void AppendDetail(std::string& out, const Detail& d, int indent) {
  if (!out.empty()) out += '\n';
  out.append(static_cast<size_t>(indent) * 2, ' ');
  out += fmt::format("at {}: {}: {}", Quote(d.instanceLocation), d.keywordLocation, d.message);
  for (const auto& c : d.causes) AppendDetail(out, c, indent + 1);
}

}  // namespace

namespace detail {

// details may be null when only the verdict is wanted. When it is given and the result is false,
// it is never left empty.
bool Evaluate(const Node* root, const json::Value& instance, std::vector<Detail>* details) {
  Evaluator evaluator(instance);
  bool ok = evaluator.eval(root, instance, nullptr, details);
  if (evaluator.aborted()) {
    ok = false;
    // The reason for stopping goes first, since the failures recorded along the way may only
    // follow from it. It also overrides a verdict that a "not" above it had turned around.
    if (details != nullptr) details->insert(details->begin(), *evaluator.aborted());
  }
  // Adds a closing note when details were left out, or a general message when there are none at
  // all.
  if (!ok && details != nullptr && (evaluator.truncated() || details->empty())) {
    Detail more;
    more.message = details->empty() ? "value does not match the schema"
                                    : "further failures are not reported";
    details->push_back(std::move(more));
  }
  return ok;
}

}  // namespace detail

std::string ValidationFailure::text() const {
  std::string out;
  for (const auto& d : details_) AppendDetail(out, d, 0);
  // Without details the text still names the schema, so it is never empty.
  if (out.empty()) out = "value does not match schema " + schemaURL_;
  return out;
}

}  // namespace ozt::jsonschema
