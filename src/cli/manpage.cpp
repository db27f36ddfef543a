// Man pages generated from the command tree, one per command, so that `man ozt-build` says
// what `ozt build --help` says: the help text, the use line, the sub-commands, the flags with
// their defaults, and the commands around it.
#include <fmt/format.h>

#include "cli/command.h"

namespace ozt::cmd {

namespace {

// Text as roff reads it literally: backslashes escaped, a line that would start with a
// control character ("." or "'") guarded.
std::string roffText(std::string_view text) {
  std::string out;
  // Starts true because the result may be placed at the start of an output line. The "\&" prints
  // nothing but stops roff from taking the dot as a request: ".ozt.yaml" becomes "\&.ozt.yaml".
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    // Every backslash passed in is escaped, so callers add font switches such as "\fB" after the
    // call; sent through here they would print as text.
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// Help text as paragraphs; indented lines (examples, lists) keep their line breaks.
std::string roffParagraphs(std::string_view text) {
  std::string out;
  bool verbatim = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // A blank line counts as not indented, so it closes a verbatim block with .fi before its own
    // .PP is written.
    bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (indented != verbatim) {
      out += indented ? ".nf\n" : ".fi\n";
      verbatim = indented;
    }
    if (line.empty()) {
      out += verbatim ? "\n" : ".PP\n";
    } else {
      out += roffText(line) + "\n";
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Without this, text ending in an indented line would leave line filling off for the sections
  // that follow.
  if (verbatim) out += ".fi\n";
  return out;
}

// Spaces in the command path become hyphens, so "ozt build" gives "ozt-build".
std::string pageName(const Command& c) {
  std::string name = c.commandPath();
  for (char& ch : name) {
    if (ch == ' ') ch = '-';
  }
  return name;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Returns pairs of file name and page text: this command's page first, then those of each child,
// depth first. A child that visibleChildren() leaves out gets no page and no mention in the lists.
std::vector<std::pair<std::string, std::string>> Command::manPages(const std::string& version) const {
  std::vector<std::pair<std::string, std::string>> pages;
  const std::string name = pageName(*this);
  // The first word of the command path names the program: "ozt build" gives "ozt", and a path
  // without a space is taken whole because substr accepts npos as a length. The date field stays
  // empty.
  std::string page = fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"{} manual\"\n", upper(name),
                                 roffText(commandPath().substr(0, commandPath().find(' ')) +
                                          " " + version),
                                 roffText(commandPath().substr(0, commandPath().find(' '))));
  page += ".SH NAME\n" + roffText(name) + " \\- " + roffText(shortHelp()) + "\n";
  page += ".SH SYNOPSIS\n";
  const auto children = visibleChildren();
  // A runnable command with children gets two synopsis lines, and .br keeps them from being
  // joined.
  if (runnable()) page += ".B " + roffText(useLine()) + "\n.br\n";
  if (!children.empty()) page += ".B " + roffText(commandPath() + " [command]") + "\n";
  page += ".SH DESCRIPTION\n";
  page += roffParagraphs(longHelp().empty() ? shortHelp() : longHelp());
  if (!children.empty()) {
    page += ".SH COMMANDS\n";
    for (const Command* c : children) {
      page += ".TP\n.B " + roffText(c->commandPath()) + "\n" + roffText(c->shortHelp()) +
              " (see \\fB" + roffText(pageName(*c)) + "\\fR(1))\n";
    }
  }
  // Entries are gathered before the heading is written, so a section whose flags are all hidden is
  // left out.
  auto flagSection = [&](const char* title, const std::vector<const Flag*>& flags) {
    std::string out;
    for (const Flag* f : flags) {
      if (f->hidden) continue;
      // For site-dir with shorthand s the result is "\fB\-s\fR, \fB\-\-site\-dir\fR \fIvalue\fR";
      // a Bool flag has no value part.
      std::string spelling = f->shorthand != 0 ? fmt::format("\\fB\\-{}\\fR, ", f->shorthand) : "";
      spelling += "\\fB\\-\\-" + roffText(f->name) + "\\fR";
      if (f->kind != FlagKind::Bool) spelling += " \\fIvalue\\fR";
      std::string usage = roffText(f->usage);
      if (!f->defaultText.empty()) usage += " (default " + roffText(f->defaultText) + ")";
      if (f->required) usage += " (required)";
      out += ".TP\n" + spelling + "\n" + usage + "\n";
    }
    if (!out.empty()) page += std::string(".SH ") + title + "\n" + out;
  };
  flagSection("OPTIONS", localFlags());
  flagSection("GLOBAL OPTIONS", inheritedFlags());
  std::vector<std::string> seeAlso;
  if (parent_ != nullptr) seeAlso.push_back(pageName(*parent_));
  for (const Command* c : children) seeAlso.push_back(pageName(*c));
  if (!seeAlso.empty()) {
    page += ".SH SEE ALSO\n";
    for (size_t i = 0; i < seeAlso.size(); ++i) {
      page += "\\fB" + roffText(seeAlso[i]) + "\\fR(1)" + (i + 1 < seeAlso.size() ? ",\n" : "\n");
    }
  }
  pages.emplace_back(name + ".1", std::move(page));
  for (const Command* c : children) {
    auto below = c->manPages(version);
    pages.insert(pages.end(), std::make_move_iterator(below.begin()),
                 std::make_move_iterator(below.end()));
  }
  return pages;
}

}  // namespace ozt::cmd
