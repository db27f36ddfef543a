// Strict YAML decoding of the framework manifest.
//
// yaml-cpp only builds a node tree, so the record is decoded here by hand: every mapping is
// matched against the keys its record defines and any other key is an error (the inside of an
// environment variable written as a mapping is the one lenient place). Problems are collected
// rather than stopping at the first, so one run names every unknown key. Aliases are resolved
// by yaml-cpp itself; merge keys ("<<") are expanded here with a depth bound, since an anchor
// may refer to the mapping that holds it, and the whole expansion is counted against an
// ExpansionBudget, since merges can double the work per level.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <sstream>

#include "manifest/config.h"
#include "platform/ascii_text.h"
#include "platform/yaml_expansion.h"

namespace ozt::manifest {

namespace {

// The mapping being decoded is depth 0, so merges are followed from depths 0 to 31 and a merge key
// met at depth 32 is reported as an error.
constexpr int kMaxMergeDepth = 32;

// Matches whole spellings, case included: "yes" and "Yes" give true, while "yEs" gives nullopt,
// which boolean() turns into an error.
std::optional<bool> parseBool(std::string_view s) {
  static const std::set<std::string_view> yes = {"true", "True", "TRUE", "y",  "Y",  "yes",
                                                 "Yes",  "YES",  "on",   "On", "ON"};
  static const std::set<std::string_view> no = {"false", "False", "FALSE", "n",  "N",   "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  if (yes.contains(s)) return true;
  if (no.contains(s)) return false;
  return std::nullopt;
}

// Drops underscores, takes off one sign, then lets the prefix choose the base. "-0x1F" becomes
// negative, base 16, magnitude 31, and so -31. A bare leading zero does not mean octal: "010" is
// 10.
std::optional<int64_t> parseInt(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c != '_') digits += c;
  }
  std::string_view d = digits;
  bool negative = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // The size test asks for at least one character after the prefix. "0x" alone therefore stays in
  // base 10, where parsing stops at the "x" and the whole string is refused.
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) base = 16;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'o' || d[1] == 'O')) base = 8;
  if (d.size() > 2 && d[0] == '0' && (d[1] == 'b' || d[1] == 'B')) base = 2;
  if (base != 10) d.remove_prefix(2);
  if (d.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
  // from_chars stops at the first character it cannot use without calling that an error, so the
  // pointer test is what refuses trailing text such as "12px". Values too large for 64 bits are
  // caught through ec.
  if (ec != std::errc() || ptr != d.data() + d.size()) return std::nullopt;
  if (negative) {
    // Negative numbers reach one further than positive ones: "-9223372036854775808" has magnitude
    // 2^63, which is INT64_MAX + 1. The subtraction below stays unsigned, where it wraps to the
    // right bit pattern; negating a signed value of that size would overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The YAML tag a reader would resolve for the node, for messages.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  // Scalars show their text as well as their tag, so a message can quote what was written; the
  // kinds handled above give the tag alone.
  const std::string& s = node.Scalar();
  std::string tag = "!!str";
  // yaml-cpp gives quoted scalars the tag "!". A quoted "12" is therefore described as !!str, and
  // a plain 12 as !!int.
  if (node.Tag() != "!") {
    // Narrower than parseBool() on purpose of the message only: a plain yes decodes as a boolean
    // but is described as !!str.
    if (parseBool(s) && (s == "true" || s == "false" || s == "True" || s == "False" ||
                         s == "TRUE" || s == "FALSE")) {
      tag = "!!bool";
    } else if (parseInt(s)) {
      tag = "!!int";
    }
  }
  return tag + " `" + s + "`";
}

// record() compares its type name with this to decide whether an unknown key may get a content
// pull hint, so it has to stay equal to the name config() passes.
constexpr std::string_view kTopLevelType = "manifest.KeelstoneConfig";

// The keys that only `ozt content pull` reads from the same file: a user who copied them here
// learns where the build takes that setting from instead.
std::string contentPullKeyHint(std::string_view key) {
  static const std::vector<std::pair<std::string_view, std::string_view>> hints = {
      {"domain", "the site's domain belongs in .content/config/site.json (\"domain\")"},
      {"locale", "the default locale belongs in .content/config/site.json (\"defaultLocale\")"},
      {"content",
       "the build reads its content from .content beside .ozt.yaml (or --content); "
       "ozt content pull writes there by default (or to --out)"},
      {"renderer", "the build's renderer entry is rendererEntry"},
  };
  for (const auto& [name, hint] : hints) {
    if (name == key) {
      return fmt::format(" ({} is a key of ozt content pull, not of build, dev and doctor; {})",
                         key, hint);
    }
  }
  // An empty result means there is no special advice, and record() then falls back to
  // didYouMean().
  return {};
}

using Handler = std::function<void(const YAML::Node&)>;
using Fields = std::vector<std::pair<std::string_view, Handler>>;

// A misspelt key names the key of the record it most likely meant.
std::string didYouMean(std::string_view key, const Fields& fields) {
  std::vector<std::string_view> names;
  for (const auto& field : fields) names.push_back(field.first);
  auto closest = ClosestWord(key, names);
  return closest ? fmt::format(" (did you mean {}?)", *closest) : std::string();
}

// Walks the node tree and writes into the caller's record through handlers bound to its members.
// The error list and the budget are shared by the whole walk, so one Decoder serves one document.
// Most problems are added to the list and the walk goes on, which means the record may be only
// partly filled and must not be used before errors() and exhausted() have been checked.
class Decoder {
 public:
  explicit Decoder(size_t textBytes) : budget_(textBytes) {}

  const std::vector<std::string>& errors() const { return errors_; }
  // Loops that run out of budget just return and add nothing to errors_, so an empty error list
  // does not prove that the walk was complete.
  bool exhausted() const { return budget_.exhausted(); }

  void fail(const YAML::Node& node, std::string message) {
    // yaml-cpp counts lines from 0, so 1 is added to match what an editor shows.
    errors_.push_back(fmt::format("line {}: {}", node.Mark().line + 1, message));
  }

  // The key node is kept beside its name so that an error about the key can point at the key's own
  // line rather than at its value.
  struct Entry {
    std::string name;
    YAML::Node key;
    YAML::Node value;
  };

  // The mapping's entries in file order, merge keys expanded (explicit keys win), repeated
  // keys reported.
  std::vector<Entry> entries(const YAML::Node& map, int depth = 0) {
    std::vector<Entry> out;
    std::set<std::string> seen;
    std::vector<YAML::Node> merges;
    // One unit is spent on the mapping itself and one on each pair below, so even merging empty
    // mappings uses up budget.
    if (!budget_.spend()) return out;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (!budget_.spend()) return {};
      // Copies: the iterator hands out a temporary pair.
      YAML::Node key = it->first;
      YAML::Node value = it->second;
      // A null key is let through and becomes the empty name; a sequence or mapping as a key is
      // reported and its pair skipped.
      if (!key.IsScalar() && !key.IsNull()) {
        fail(key, "mapping keys must be scalars");
        continue;
      }
      std::string name = key.IsNull() ? std::string() : key.Scalar();
      // Only a plain << is a merge key. Quoted, it carries the tag "!" and is treated as an
      // ordinary key.
      if (name == "<<" && key.Tag() != "!") {
        // Merges wait until the mapping's own keys are all in `seen`, so explicit keys win even
        // when written after the merge. For {<<: {a: 1, b: 2}, a: 3} the result is a = 3 followed
        // by b = 2.
        merges.push_back(value);
        continue;
      }
      // The first pair with a given name is kept; a later one is reported and dropped, so callers
      // receive each name once.
      if (!seen.insert(name).second) {
        fail(key, fmt::format("mapping key {} already defined", Quote(name)));
        continue;
      }
      out.push_back(Entry{std::move(name), key, value});
    }
    for (const YAML::Node& merge : merges) {
      std::vector<YAML::Node> sources;
      if (merge.IsMap()) {
        sources.push_back(merge);
      } else if (merge.IsSequence()) {
        for (const YAML::Node& item : merge) sources.push_back(item);
      }
      // An empty sequence is a valid merge of nothing, while a scalar also yields no sources but
      // is refused. One source that is not a mapping rejects the whole merge key.
      bool ok = !sources.empty() || merge.IsSequence();
      for (const YAML::Node& source : sources) ok = ok && source.IsMap();
      if (!ok) {
        fail(merge, "map merge requires map or sequence of maps as the value");
        continue;
      }
      if (depth >= kMaxMergeDepth) {
        fail(merge, "map merge nested too deeply");
        continue;
      }
      for (const YAML::Node& source : sources) {
        // Names already seen are skipped without an error, because overlap is normal in a merge.
        // Sources are taken in order, so the earlier one wins: merging [{a: 1}, {a: 2}] gives a =
        // 1.
        for (Entry& entry : entries(source, depth + 1)) {
          if (seen.insert(entry.name).second) out.push_back(std::move(entry));
        }
      }
    }
    return out;
  }

  // Decodes a mapping into a record through its field handlers. A null node leaves the
  // record as it is.
  void record(const YAML::Node& node, std::string_view typeName, const Fields& fields,
              bool strict = true) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      fail(node, fmt::format("cannot unmarshal {} into {}", describe(node), typeName));
      return;
    }
    for (const Entry& entry : entries(node)) {
      auto field = std::find_if(fields.begin(), fields.end(),
                                [&](const auto& f) { return f.first == entry.name; });
      if (field == fields.end()) {
        // Lenient records skip unknown keys silently, but entries() has already reported repeated
        // keys and bad merges for them too.
        if (strict) {
          std::string message = fmt::format("field {} not found in type {}", entry.name, typeName);
          // The content pull advice goes first and applies at the top level only; a nested key
          // with the same name gets just the spelling suggestion.
          std::string hint = typeName == kTopLevelType ? contentPullKeyHint(entry.name) : "";
          if (hint.empty()) hint = didYouMean(entry.name, fields);
          message += hint;
          fail(entry.key, std::move(message));
        }
        continue;
      }
      // The handler reports its own type errors and returns nothing, so the loop carries on and
      // one run can list several bad fields.
      field->second(entry.value);
    }
  }

  // The returned handler writes through `out` when it is called, so both the Decoder and the
  // target must still be alive then. Null leaves the target as it was. Any scalar is accepted with
  // its text as written, so an unquoted 1.0 becomes "1.0".
  Handler text(std::string& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      if (!node.IsScalar()) {
        fail(node, fmt::format("cannot unmarshal {} into string", describe(node)));
        return;
      }
      out = node.Scalar();
    };
  }

  // An empty quoted scalar still sets the optional, which keeps "given but empty" apart from "not
  // given"; null counts as not given.
  Handler optionalText(std::optional<std::string>& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      if (!node.IsScalar()) {
        fail(node, fmt::format("cannot unmarshal {} into string", describe(node)));
        return;
      }
      out = node.Scalar();
    };
  }

  Handler boolean(bool& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      std::optional<bool> b = node.IsScalar() ? parseBool(node.Scalar()) : std::nullopt;
      // A non-scalar node and an unknown word end up here alike, and `out` keeps its earlier
      // value.
      if (!b) {
        fail(node, fmt::format("cannot unmarshal {} into bool", describe(node)));
        return;
      }
      out = *b;
    };
  }

  Handler optionalBoolean(std::optional<bool>& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      bool b = false;
      size_t before = errors_.size();
      boolean(b)(node);
      // boolean() returns no result, so a failure is noticed by the error list having grown. The
      // optional is set only after a clean decode; otherwise it would hold a false that nobody
      // wrote.
      if (errors_.size() == before) out = b;
    };
  }

  // Accepts what parseInt() accepts, so 1_000 is stored as 1000. Text that is no number or does
  // not fit 64 bits is reported and `out` is left alone.
  Handler integer(int64_t& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      std::optional<int64_t> i = node.IsScalar() ? parseInt(node.Scalar()) : std::nullopt;
      if (!i) {
        fail(node, fmt::format("cannot unmarshal {} into int", describe(node)));
        return;
      }
      out = *i;
    };
  }

  Handler textList(std::vector<std::string>& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      if (!node.IsSequence()) {
        fail(node, fmt::format("cannot unmarshal {} into []string", describe(node)));
        return;
      }
      // A list that is present replaces what `out` held instead of adding to it; null returned
      // earlier and leaves the contents untouched.
      out.clear();
      for (const YAML::Node& item : node) {
        if (!budget_.spend()) return;
        // A fresh string per item means a null item is stored as an empty string. A nested list or
        // mapping also adds one, but its error makes the whole decode fail.
        std::string s;
        text(s)(item);
        out.push_back(std::move(s));
      }
    };
  }

  // Takes two forms: a scalar is short for a mapping with only "value", so NAME: abc and NAME:
  // {value: abc} give the same variable. Null leaves `v` at its defaults.
  void variable(const YAML::Node& node, EnvironmentVariable& v) {
    if (node.IsNull()) return;
    if (node.IsScalar()) {
      v.Value = node.Scalar();
      return;
    }
    if (!node.IsMap()) {
      fail(node, "environment variable must be a scalar or mapping");
      return;
    }
    record(node, "manifest.EnvironmentVariable",
           {{"value", optionalText(v.Value)},
            {"fromEnv", text(v.FromEnv)},
            {"fromGitHubVariable", text(v.FromGitHubVariable)},
            {"fromGitHubSecret", text(v.FromGitHubSecret)},
            {"optional", boolean(v.Optional)},
            {"default", optionalText(v.Default)},
            {"description", text(v.Description)}},
           /*strict=*/false);
  }

  Handler scope(std::map<std::string, EnvironmentVariable>& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      if (!node.IsMap()) {
        fail(node, fmt::format("cannot unmarshal {} into map[string]manifest.EnvironmentVariable",
                               describe(node)));
        return;
      }
      // Names arrive without repeats, so the assignment below never overwrites an earlier
      // variable. A name with a null value still gets an entry, holding a default variable.
      for (const Entry& entry : entries(node)) {
        EnvironmentVariable v;
        variable(entry.value, v);
        out[entry.name] = std::move(v);
      }
    };
  }

  Handler dependencies(std::vector<ExternalDependency>& out) {
    return [this, &out](const YAML::Node& node) {
      if (node.IsNull()) return;
      if (!node.IsSequence()) {
        fail(node, fmt::format("cannot unmarshal {} into []manifest.ExternalDependency",
                               describe(node)));
        return;
      }
      // As with text lists, a sequence that is present replaces the old contents.
      out.clear();
      for (const YAML::Node& item : node) {
        if (!budget_.spend()) return;
        // A null item still appends a dependency with default fields, because record() returns at
        // once on null.
        ExternalDependency d;
        record(item, "manifest.ExternalDependency",
               {{"name", text(d.Name)},
                {"host", text(d.Host)},
                {"kind", text(d.Kind)},
                {"description", text(d.Description)},
                {"cacheTTL", integer(d.CacheTTL)}});
        out.push_back(std::move(d));
      }
    };
  }

  // Binds each top-level key to its member of `c`. The nested lambdas capture by reference, which
  // works because record() runs them before this method returns. A section that is missing or null
  // leaves its struct at the defaults.
  void config(const YAML::Node& node, KeelstoneConfig& c) {
    std::string framework;
    record(
        node, "manifest.KeelstoneConfig",
        {{"version", text(c.Version)},
         {"siteId", text(c.SiteID)},
         {"framework", text(framework)},
         {"source",
          [&](const YAML::Node& n) {
            record(n, "manifest.SourceConfig",
                   {{"root", text(c.Source.Root)}, {"outDir", text(c.Source.OutDir)}});
          }},
         {"componentRegistry", text(c.ComponentRegistry)},
         {"layoutRegistry", text(c.LayoutRegistry)},
         {"rendererEntry", text(c.RendererEntry)},
         {"capabilities",
          [&](const YAML::Node& n) {
            RenderCapabilities& k = c.Capabilities;
            record(n, "manifest.RenderCapabilities",
                   {{"staticRender", boolean(k.StaticRender)},
                    {"ssr", boolean(k.SSR)},
                    {"ssrIslands", boolean(k.SSRIslands)},
                    {"clientIslands", boolean(k.ClientIslands)},
                    {"fragmentRender", boolean(k.FragmentRender)}});
          }},
         {"routes",
          [&](const YAML::Node& n) {
            record(n, "manifest.RouteConfig",
                   {{"cmsManaged", text(c.Routes.CMSManaged)},
                    {"frameworkOwned", textList(c.Routes.FrameworkOwned)}});
          }},
         {"dam",
          [&](const YAML::Node& n) {
            record(n, "manifest.DAMConfig",
                   {{"autoApproveUploads", optionalBoolean(c.DAM.AutoApproveUploads)}});
          }},
         {"environment",
          [&](const YAML::Node& n) {
            record(n, "manifest.EnvironmentConfig",
                   {{"build", scope(c.Environment.Build)},
                    {"runtime", scope(c.Environment.Runtime)}});
          }},
         {"externalDependencies", dependencies(c.ExternalDependencies)},
         {"rendererProtocol", text(c.RendererProtocol)}});
    // The framework is decoded into a plain string first, since text() needs a std::string to
    // write to. The assignment is unconditional, so a missing key gives an empty Framework, and
    // its value is not checked here.
    c.Framework = ::ozt::manifest::Framework(std::move(framework));
  }

 private:
  std::vector<std::string> errors_;
  yaml::ExpansionBudget budget_;
};

// Records where each document starts; nothing else.
class DocumentStarts : public YAML::EventHandler {
 public:
  // Overwritten at each document start, so a caller that wants to compare two documents has to
  // copy the mark in between.
  YAML::Mark last;
  void OnDocumentStart(const YAML::Mark& mark) override { last = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

}  // namespace

Result<KeelstoneConfig> DecodeConfigYAML(std::string_view text) {
  YAML::Node document;
  try {
    // One owned copy of the text feeds both the event pass and the tree load.
    const std::string input(text);
    // First pass, events only: is there a document at all, and does the parser move on after
    // it? yaml-cpp leaves a stray token such as a leading "," unconsumed, so every further
    // document starts at the same place (LoadAll never ends on such input).
    std::istringstream stream(input);
    YAML::Parser parser(stream);
    DocumentStarts starts;
    // False means the input held no document at all, for example when it is empty or only
    // comments.
    if (!parser.HandleNextDocument(starts)) return Fail(NewError("yaml: empty document"));
    const YAML::Mark first = starts.last;
    // The second call runs only to see whether the parser moved. A document that really starts
    // further on has a larger position and passes; YAML::Load below then reads just the first one.
    if (parser.HandleNextDocument(starts) && starts.last.pos == first.pos) {
      return Fail(NewError(fmt::format("yaml: line {}, column {}: did not find expected node content",
                                       first.line + 1, first.column + 1)));
    }
    document = YAML::Load(input);
  } catch (const YAML::Exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }

  KeelstoneConfig config;
  Decoder decoder(text.size());
  // Reading nodes can throw as well, so the decoding step has its own guard and callers get a
  // Result instead of an exception.
  try {
    decoder.config(document, config);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }
  // Asked before the error list, because a walk cut short leaves that list incomplete and the
  // budget is the real reason for the failure.
  if (decoder.exhausted()) return Fail(NewError("yaml: " + std::string(yaml::kExcessiveAliasing)));
  if (!decoder.errors().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const std::string& e : decoder.errors()) message += "\n  " + e;
    return Fail(NewError(std::move(message)));
  }
  return config;
}

}  // namespace ozt::manifest
