// A deliberately small JSON Schema subset ("type", "const", "enum", "minLength", "required",
// "properties", "additionalProperties", "items", "allOf", "oneOf" and "$ref" pointers into
// the same file) for the content tree's own schemas. It collects every problem with a
// JSON-path-like location instead of stopping, so one run lists all of them.
//
// A "$ref" does not consume any part of the value, so a reference that leads back to a
// schema already being applied to the same value would recurse forever. The validator keeps
// the chain of referenced schemas applied to the current value (reset whenever it steps into
// a member or element) and reports a reference that closes a loop instead of following it.
// Two more bounds keep hostile files from exhausting the stack or the clock: values nested
// deeper than kMaxDepth are not descended into, and one document gets a budget of schema
// applications (references inside oneOf/allOf can otherwise multiply without end). Without
// repeated references each schema object is applied at most once to each value, so a
// budget of (values in the document) x (objects in the schema), plus a fixed allowance,
// never stops a schema that merely has a big document to check: only schemas whose
// references multiply the work reach it.
#include "validation/validate.h"

#include "platform/stack.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "platform/fs.h"

namespace ozt::validation {

namespace {

using Messages = std::vector<std::string>;

// Depth counts steps into members and elements, with the document itself at 0. A value at depth
// 500 is still checked and one at 501 is refused.
constexpr int kMaxDepth = 500;
// The fixed allowance that stepBudget adds on top of the product, so that small documents still
// leave room for schemas that apply the same reference more than once.
constexpr int64_t kBaseSteps = 100'000;
// Referenced schemas currently applied to the value under test.
using RefChain = std::vector<const json::Value*>;

// Accepts a number only if a finite double can hold it. With a literal, strtod must use up the
// whole text: "1e400" turns into infinity and fails, while "1e-400" turns into 0 and passes. A
// number without a literal is judged by its stored double.
bool isJSONNumber(const json::Value& v) {
  if (!v.isNumber()) return false;
  const std::string& text = v.numberLiteral();
  if (text.empty()) return std::isfinite(v.asDouble());
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Underflow rounds towards zero and is fine; only overflow leaves the double range.
  return end == text.c_str() + text.size() && !std::isinf(d);
}

// Reads a plain decimal integer and demands that the whole text is used. "1.0" and "1e2" stop at
// the "." or "e" and give nullopt, as do an empty text and 9223372036854775808, which is one past
// the int64 range.
std::optional<int64_t> parseInt64(std::string_view text) {
  int64_t out = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, out, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

// The spelling decides, not the numeric value: a literal 1.0 or 1e2 is a "number" but not an
// "integer". An integer too large for int64 is refused as well.
bool isJSONInteger(const json::Value& v) {
  if (!v.isNumber()) return false;
  const std::string& text = v.numberLiteral();
  if (text.empty()) return v.asInt64().has_value();
  return parseInt64(text).has_value();
}

// A missing member, one that is not a number and a literal that is no int64 all give nullopt.
// validateMinLength takes that as having no limit to apply.
std::optional<int64_t> intProperty(const json::Value& schema, std::string_view name) {
  const json::Value* v = schema.find(name);
  if (v == nullptr || !v->isNumber()) return std::nullopt;
  const std::string& text = v->numberLiteral();
  if (text.empty()) return v->asInt64();
  return parseInt64(text);
}

// Gives deepEqual one text for each number, whether it still has its literal or exists only as a
// double.
std::string numberText(const json::Value& v) {
  return v.numberLiteral().empty() ? json::FormatDouble(v.asDouble()) : v.numberLiteral();
}

std::string printable(const json::Value& v) {
  return json::Write(v, json::WriteOptions{.escapeHTML = true, .numbers = json::NumberStyle::Literal});
}

// Numbers are equal when their texts are, so 1 and 1.0 differ.
bool deepEqual(const json::Value& a, const json::Value& b) {
  return json::Equal(a, b, [](const json::Value& x, const json::Value& y) {
    return numberText(x) == numberText(y);
  });
}

bool valueMatchesType(const json::Value& v, std::string_view type) {
  if (type == "null") return v.isNull();
  if (type == "boolean") return v.isBool();
  if (type == "object") return v.isObject();
  if (type == "array") return v.isArray();
  if (type == "string") return v.isString();
  if (type == "number") return isJSONNumber(v);
  if (type == "integer") return isJSONInteger(v);
  // A type name outside the list above puts no limit on the value.
  return true;
}

// Values in a document, or objects in a schema (`objectsOnly`).
int64_t countValues(const json::Value& v, bool objectsOnly) {
  // Counts `v` itself and then its descendants. For {"a":[1,2]} the full count is 4 (the object,
  // the array and two numbers) and the `objectsOnly` count is 1. An array adds nothing of its own
  // to the second count, but objects inside it still do.
  int64_t n = !objectsOnly || v.isObject() ? 1 : 0;
  if (v.isArray()) {
    for (const json::Value& item : v.asArray()) n += countValues(item, objectsOnly);
  } else if (v.isObject()) {
    for (const json::Member& m : v.asObject()) n += countValues(m.value, objectsOnly);
  }
  return n;
}

// Multiplies the two counts and adds the allowance: a document of 4 values against a schema of 3
// objects gets 100000 + 4 * 3 = 100012 steps.
int64_t stepBudget(const json::Value& document, const json::Value& schema) {
  const int64_t values = countValues(document, false);
  const int64_t objects = countValues(schema, true);
  const int64_t limit = std::numeric_limits<int64_t>::max() - kBaseSteps;
  // Dividing first avoids signed overflow in the product. Because `limit` already has kBaseSteps
  // taken off, the sum below fits too. The zero test guards the division when the schema holds no
  // object.
  if (objects != 0 && values > limit / objects) return std::numeric_limits<int64_t>::max();
  return kBaseSteps + values * objects;
}

// Go's strings.ReplaceAll: one left-to-right pass, replacements never rescanned.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: find would return 0 each time, nothing would be removed from `text`,
  // and the loop would never end.
  std::string out;
  for (size_t at; (at = text.find(from)) != std::string_view::npos;) {
    out.append(text.substr(0, at)).append(to);
    text.remove_prefix(at + from.size());
  }
  return out.append(text);
}

// Walks from the root one "/"-separated token at a time, going through objects only, so a token
// cannot index into an array. "#/defs/a~1b" looks up "defs" and then "a/b". The pointer returned
// leads into `root`, which has to outlive it.
Result<const json::Value*> resolveRef(const json::Value& root, const std::string& ref) {
  if (!ref.starts_with("#/")) return Fail(Errorf("unsupported schema ref {}", Quote(ref)));
  const json::Value* current = &root;
  std::string_view rest = std::string_view(ref).substr(2);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    if (!current->isObject()) {
      return Fail(Errorf("resolve schema ref {}: {} is not an object", Quote(ref), raw));
    }
    // "~1" has to be replaced before "~0". The token "~01" stands for the name "~1": the first
    // pass finds no "~1" in it and the second yields "~1". In the opposite order the fresh "~1"
    // would be turned into "/".
    const std::string token = replaceAll(replaceAll(raw, "~1", "/"), "~0", "~");
    const json::Value* next = current->find(token);
    if (next == nullptr) return Fail(Errorf("resolve schema ref {}: missing {}", Quote(ref), token));
    current = next;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return current;
}

// Checks one document against one schema. validate applies a schema object to a value and hands
// each keyword to its own method. Those that step into a member or element come back through
// validateChild, while allOf and oneOf call validate again with the same value, chain and depth.
// The step count, the exhausted flag and the reference cache are shared by the whole recursion, so
// each document needs a fresh instance.
class schemaValidator {
 public:
  schemaValidator(const json::Value& root, int64_t maxSteps) : root_(root), maxSteps_(maxSteps) {}

  Messages validate(const json::Value& schema, const json::Value& value, const std::string& path,
                    RefChain& chain, int depth = 0) const {
    Messages out;
    // Tested before the step counter, so a schema that is not an object costs no step and yields
    // no messages.
    if (!schema.isObject()) return out;
    // Past the budget every result is meaningless; validateDocument reports it once.
    if (exhausted_ || ++steps_ > maxSteps_) {
      // Once this is set, the test above short-circuits: steps_ stops rising, later calls return
      // at once and the pending recursion unwinds quickly.
      exhausted_ = true;
      return out;
    }
    if (depth > kMaxDepth || !stack::RoomLeft()) {
      // The stack test can trip before the depth limit does, so the message gives the smaller
      // figure: 120 if the stack ran short at depth 120, and 500 when depth 501 was refused.
      out.push_back(fmt::format("{}: value nested more than {} levels deep; not validated further",
                                path, std::min(depth, kMaxDepth)));
      return out;
    }
    // A string "$ref" replaces the whole schema object: this branch returns in every case, so
    // keywords beside it are not applied.
    if (const json::Value* ref = schema.find("$ref"); ref != nullptr && ref->isString()) {
      auto cached = refs_.find(ref);
      // The key is the address of the "$ref" member, which stays put as long as the schema is not
      // changed during validation. Failed lookups are cached too, so a broken reference is
      // resolved once but reported at each value it is applied to.
      if (cached == refs_.end()) cached = refs_.emplace(ref, resolveRef(root_, ref->asString())).first;
      const Result<const json::Value*>& target = cached->second;
      if (!target) {
        out.push_back(fmt::format("{}: {}", path, target.error()));
        return out;
      }
      // Schemas are compared by address. If a refers to b and b back to a, the chain grows to [a,
      // b], and the second arrival at a is reported here.
      if (std::find(chain.begin(), chain.end(), *target) != chain.end()) {
        out.push_back(fmt::format("{}: schema ref {} leads back to itself without consuming the value",
                                  path, Quote(ref->asString())));
        return out;
      }
      // The chain is shared by reference with sibling branches, so the pop must match the push.
      // Without it, two allOf entries naming the same schema would be taken for a loop. The depth
      // stays the same because the value does.
      chain.push_back(*target);
      out = validate(**target, value, path, chain, depth);
      chain.pop_back();
      return out;
    }
    // This order is also the order of the messages. validateOneOf quotes just the first message of
    // a failing branch, so a wrong type is what shows up there ahead of its consequences.
    validateType(schema, value, path, out);
    validateConst(schema, value, path, out);
    validateEnum(schema, value, path, out);
    validateMinLength(schema, value, path, out);
    validateRequired(schema, value, path, out);
    validateProperties(schema, value, path, depth, out);
    validateAdditionalProperties(schema, value, path, depth, out);
    validateItems(schema, value, path, depth, out);
    validateAllOf(schema, value, path, chain, depth, out);
    validateOneOf(schema, value, path, chain, depth, out);
    return out;
  }

 private:
  // A step into a member or element consumes part of the value: references start afresh.
  Messages validateChild(const json::Value& schema, const json::Value& value,
                         const std::string& path, int depth) const {
    RefChain chain;
    // The only call that raises the depth, which therefore measures nesting in the document and
    // not the length of reference chains.
    return validate(schema, value, path, chain, depth + 1);
  }

  static void append(Messages& out, Messages more) {
    for (std::string& m : more) out.push_back(std::move(m));
  }

  void validateType(const json::Value& schema, const json::Value& value, const std::string& path,
                    Messages& out) const {
    const json::Value* type = schema.find("type");
    // Only a single type name is read; a "type" of another kind is passed over.
    if (type == nullptr || !type->isString()) return;
    if (!valueMatchesType(value, type->asString())) {
      out.push_back(fmt::format("{}: expected type {}", path, type->asString()));
    }
  }

  void validateConst(const json::Value& schema, const json::Value& value, const std::string& path,
                     Messages& out) const {
    const json::Value* constant = schema.find("const");
    if (constant == nullptr) return;
    if (!deepEqual(value, *constant)) {
      out.push_back(fmt::format("{}: expected const {}", path, printable(*constant)));
    }
  }

  void validateEnum(const json::Value& schema, const json::Value& value, const std::string& path,
                    Messages& out) const {
    const json::Value* list = schema.find("enum");
    if (list == nullptr || !list->isArray()) return;
    for (const json::Value& option : list->asArray()) {
      if (deepEqual(value, option)) return;
    }
    // Reached when no option matched, so an empty list rejects every value.
    out.push_back(fmt::format("{}: expected one of {}", path, printable(*list)));
  }

  void validateMinLength(const json::Value& schema, const json::Value& value,
                         const std::string& path, Messages& out) const {
    std::optional<int64_t> min = intProperty(schema, "minLength");
    if (!min || !value.isString()) return;
    // Bytes of the UTF-8 form, not characters.
    if (static_cast<int64_t>(value.asString().size()) < *min) {
      out.push_back(fmt::format("{}: expected minLength {}", path, *min));
    }
  }

  void validateRequired(const json::Value& schema, const json::Value& value,
                        const std::string& path, Messages& out) const {
    const json::Value* required = schema.find("required");
    // A value that is not an object passes here; reporting the wrong kind is left to the "type"
    // keyword.
    if (required == nullptr || !required->isArray() || !value.isObject()) return;
    for (const json::Value& name : required->asArray()) {
      if (!name.isString()) continue;
      if (!value.asObject().contains(name.asString())) {
        out.push_back(fmt::format("{}: missing required property {}", path, name.asString()));
      }
    }
  }

  void validateProperties(const json::Value& schema, const json::Value& value,
                          const std::string& path, int depth, Messages& out) const {
    const json::Value* properties = schema.find("properties");
    if (properties == nullptr || !properties->isObject() || !value.isObject()) return;
    for (const json::Member& property : properties->asObject()) {
      const json::Value* member = value.find(property.name);
      // Absent members are no problem here, since validateRequired reports the ones that must
      // exist.
      if (member == nullptr) continue;
      append(out, validateChild(property.value, *member, path + "." + property.name, depth));
    }
  }

  void validateAdditionalProperties(const json::Value& schema, const json::Value& value,
                                    const std::string& path, int depth, Messages& out) const {
    const json::Value* additional = schema.find("additionalProperties");
    if (additional == nullptr || !additional->isObject() || !value.isObject()) return;
    const json::Value* properties = schema.find("properties");
    for (const json::Member& member : value.asObject()) {
      // Members named under "properties" were already handled by validateProperties. With a
      // declared and a value of {"a":1,"b":2}, only b is tested here, at "$.b". Without a
      // "properties" object every member is tested.
      if (properties != nullptr && properties->isObject() &&
          properties->asObject().contains(member.name)) {
        continue;
      }
      append(out, validateChild(*additional, member.value, path + "." + member.name, depth));
    }
  }

  void validateItems(const json::Value& schema, const json::Value& value, const std::string& path,
                     int depth, Messages& out) const {
    const json::Value* items = schema.find("items");
    if (items == nullptr || !value.isArray()) return;
    const json::Array& elements = value.asArray();
    for (size_t i = 0; i < elements.size(); ++i) {
      // One schema serves all elements, and the index goes into the location, as in "$.tags[2]".
      append(out, validateChild(*items, elements[i], fmt::format("{}[{}]", path, i), depth));
    }
  }

  void validateAllOf(const json::Value& schema, const json::Value& value, const std::string& path,
                     RefChain& chain, int depth, Messages& out) const {
    const json::Value* all = schema.find("allOf");
    if (all == nullptr || !all->isArray()) return;
    // Every entry is applied even after one has failed, so the problems of all of them are listed.
    for (const json::Value& sub : all->asArray()) append(out, validate(sub, value, path, chain, depth));
  }

  void validateOneOf(const json::Value& schema, const json::Value& value, const std::string& path,
                     RefChain& chain, int depth, Messages& out) const {
    const json::Value* one = schema.find("oneOf");
    if (one == nullptr || !one->isArray()) return;
    int matched = 0;
    int failing = 0;
    std::vector<std::string> kept;
    for (const json::Value& sub : one->asArray()) {
      Messages result = validate(sub, value, path, chain, depth);
      // No messages means the branch fits. A branch cut off by the step budget also comes back
      // empty and counts as a match, so the result cannot be relied on once exhausted() is true.
      if (result.empty()) {
        ++matched;
        continue;
      }
      // Keeps the first message of the first three failing branches: with five failures, three are
      // quoted and the other two are left out of the summary.
      if (failing++ < 3) kept.push_back(result.front());
    }
    if (matched == 1) return;
    if (matched > 1) {
      out.push_back(fmt::format("{}: matched {} oneOf schemas, want exactly 1", path, matched));
    } else if (!kept.empty()) {
      out.push_back(fmt::format("{}: matched no oneOf schemas ({})", path, fmt::join(kept, "; ")));
    } else {
      // With no match and nothing kept, the oneOf list itself was empty.
      out.push_back(fmt::format("{}: matched no oneOf schemas", path));
    }
  }

  // Held by reference, so the schema must outlive the validator; the cached pointers in refs_ lead
  // into it as well.
  const json::Value& root_;
  const int64_t maxSteps_;
  mutable int64_t steps_ = 0;
  mutable bool exhausted_ = false;
  // Each "$ref" member resolved once per document.
  mutable std::unordered_map<const json::Value*, Result<const json::Value*>> refs_;

 public:
  bool exhausted() const { return exhausted_; }
};

}  // namespace

Result<json::Value> readJSON(const std::string& path) {
  Result<std::string> data = fs::ReadRegularFile(path);
  if (!data) return Fail(Errorf("read {}: {}", path, data.error()));
  size_t end = 0;
  Result<json::Value> value = json::ParsePrefix(*data, end);
  if (!value) {
    return Fail(Errorf("parse json {}: {}", path, json::LocateSyntaxError(value.error(), *data)));
  }
  std::string_view rest = std::string_view(*data).substr(end);
  size_t next = rest.find_first_not_of(" \t\r\n");
  if (next == std::string_view::npos) return value;
  size_t more = 0;
  // The file is refused either way, and this second parse only picks the wording. "{} {}" is plain
  // trailing data, while "{} x" also reports the syntax error met there.
  Result<json::Value> trailing = json::ParsePrefix(rest.substr(next), more);
  if (trailing) return Fail(Errorf("parse json {}: trailing data", path));
  // That error was found in a substring; end + next is where the substring starts in the file, so
  // the location can be given for the whole file.
  return Fail(Errorf("parse json {}: trailing data: {}", path,
                     json::LocateSyntaxError(trailing.error(), *data, end + next)));
}

std::vector<std::string> validateDocument(const std::string& path, const json::Value& document,
                                          const json::Value& schema) {
  const int64_t budget = stepBudget(document, schema);
  schemaValidator validator(schema, budget);
  RefChain chain;
  std::vector<std::string> messages = validator.validate(schema, document, "$", chain);
  if (validator.exhausted()) {
    // Replaces whatever was collected, because branches cut short return empty results and may
    // have altered the oneOf counts.
    messages = {fmt::format("$: schema needs more than {} evaluation steps; not validated", budget)};
  }
  for (std::string& m : messages) m = path + ": " + m;
  return messages;
}

Result<std::vector<std::string>> listPageFiles(const std::string& pagesDir) {
  std::vector<std::string> files;
  Status walked = fs::Walk(pagesDir, [&](const fs::WalkEntry& entry) -> Result<bool> {
    if (!entry.isDir && entry.path.filename() == "_index.json") files.push_back(entry.path.string());
    return true;
  });
  if (!walked) return Fail(Errorf("list page content in {}: {}", pagesDir, walked.error()));
  // Pages are validated in this order, so the messages do not depend on the order in which the
  // walk meets the files.
  std::sort(files.begin(), files.end());
  return files;
}

// Two kinds of failure are treated differently. A file that cannot be read or parsed ends the run
// at once with its own error, while schema problems are gathered over the site file and all pages
// and returned together at the end.
Result<Report> validateContentRoot(const std::string& root) {
  auto under = [&](std::string_view rel) { return fs::CleanSlashPath(root + "/" + std::string(rel)); };
  Result<json::Value> siteSchema = readJSON(under("schemas/site.schema.json"));
  if (!siteSchema) return Fail(siteSchema.error());
  Result<json::Value> pageSchema = readJSON(under("schemas/page.schema.json"));
  if (!pageSchema) return Fail(pageSchema.error());
  const std::string sitePath = under("config/site.json");
  Result<json::Value> site = readJSON(sitePath);
  if (!site) return Fail(site.error());

  std::vector<std::string> messages = validateDocument(sitePath, *site, *siteSchema);

  const std::string pagesDir = under("pages");
  Result<std::vector<std::string>> pages = listPageFiles(pagesDir);
  if (!pages) return Fail(pages.error());
  for (const std::string& page : *pages) {
    Result<json::Value> document = readJSON(page);
    // Returning here drops the schema messages gathered so far.
    if (!document) return Fail(document.error());
    for (std::string& m : validateDocument(page, *document, *pageSchema)) messages.push_back(std::move(m));
  }
  // A tree without pages is an error even if the site file fits, and this error comes before any
  // messages about the site file.
  if (pages->empty()) return Fail(Errorf("no _index.json page files found under {}", pagesDir));
  if (!messages.empty()) {
    return Fail(NewError("content validation failed:\n- " + fmt::format("{}", fmt::join(messages, "\n- "))));
  }
  return Report{.SiteFiles = 1, .PageFiles = static_cast<int>(pages->size())};
}

Result<Report> ValidateContent(const config::Config& config) {
  return validateContentRoot(config.Content.RuntimeDirAbs());
}

}  // namespace ozt::validation
