// The layers of the program and the arrows between them, checked three ways:
// the includes of every source file, the links of every layer's target (as
// CMake wrote them to build/layers.txt) and the symbols of every layer's
// archive (a wrong-way call without a wrong-way include still shows there).
// An arrow may only point down the table below; ARCHITECTURE.md draws it.
// Inside the layers, modules (a header with its source file) include each
// other without a cycle.  Both include forms count: `#include "…"` and
// `#include <…>` naming one of our own headers.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string target;               // the CMake target
  std::string folder;               // its sources, from the source root
  std::vector<std::string> may_use;  // the layers it may include and link
};

// A file belongs to the layer of the longest folder that holds it.
const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = {
      {"platform", "platform/", {}},
      {"platform_window", "platform/window/", {"platform"}},
      {"common", "common/", {"platform"}},
      {"probes", "probes/", {"common", "platform"}},
      {"vireon_sdk_static", "vireon_sdk/", {"common", "platform"}},
      {"installer", "src/",
       {"probes", "vireon_sdk_static", "common", "platform", "platform_window"}},
  };
  return layers;
}

const Layer* LayerOf(const std::string& relative_path) {
  const Layer* found = nullptr;
  for (const Layer& layer : Layers()) {
    if (relative_path.rfind(layer.folder, 0) == 0 &&
        (found == nullptr || layer.folder.size() > found->folder.size())) {
      found = &layer;
    }
  }
  return found;
}

const Layer* LayerNamed(const std::string& target) {
  for (const Layer& layer : Layers()) {
    if (layer.target == target) return &layer;
  }
  return nullptr;
}

bool MayUse(const Layer& from, const Layer& to) {
  return &from == &to ||
         std::find(from.may_use.begin(), from.may_use.end(), to.target) != from.may_use.end();
}

const fs::path& SourceRoot() {
  static const fs::path root = fs::path(PELORIS_SOURCE_DIR).lexically_normal();
  return root;
}

std::string Relative(const fs::path& path) {
  return path.lexically_normal().lexically_relative(SourceRoot()).generic_string();
}

// Where `#include "name"` (`quoted`) or `#include <name>` in `file` leads:
// beside the file (the quoted form only), from the source root, or from the
// SDK's include folder (the include paths of the build).
std::string ResolveInclude(const fs::path& file, const std::string& name, bool quoted) {
  for (const fs::path& base : {file.parent_path(), SourceRoot(), SourceRoot() / "vireon_sdk/src"}) {
    if (!quoted && base == file.parent_path()) continue;
    const fs::path candidate = (base / name).lexically_normal();
    if (fs::is_regular_file(candidate)) return Relative(candidate);
  }
  return {};  // not ours (or generated): no arrow to check
}

struct Include {
  std::string file;  // from the source root
  int line;
  std::string target;  // the included file, from the source root
};

std::vector<Include> IncludesOfOurCode() {
  static const std::regex include_line(R"re(^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>))re");
  std::vector<Include> includes;
  for (const Layer& layer : Layers()) {
    const fs::path folder = SourceRoot() / layer.folder;
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      if (LayerOf(Relative(entry.path())) != &layer) continue;  // a nested layer's file
      std::ifstream in(entry.path());
      std::string text;
      int line = 0;
      while (std::getline(in, text)) {
        ++line;
        std::smatch match;
        if (!std::regex_search(text, match, include_line)) continue;
        const bool quoted = match[1].matched;
        const std::string target =
            ResolveInclude(entry.path(), quoted ? match[1].str() : match[2].str(), quoted);
        if (!target.empty()) includes.push_back({Relative(entry.path()), line, target});
      }
    }
  }
  return includes;
}

TEST(Layers, IncludesPointDown) {
  const std::vector<Include> includes = IncludesOfOurCode();
  ASSERT_GT(includes.size(), 100u) << "the source tree was not found at " << SourceRoot();
  std::vector<std::string> wrong;
  for (const Include& include : includes) {
    const Layer* from = LayerOf(include.file);
    const Layer* to = LayerOf(include.target);
    if (to != nullptr && !MayUse(*from, *to)) {
      wrong.push_back(include.file + ":" + std::to_string(include.line) + " (" + from->target +
                      ") includes " + include.target + " (" + to->target + ")");
    }
  }
  EXPECT_TRUE(wrong.empty()) << "includes against the layers:\n" << ::testing::PrintToString(wrong);
}

// A module is a header with its source file: the path without extension.
std::string ModuleOf(const std::string& path) { return fs::path(path).replace_extension().string(); }

TEST(Layers, ModulesIncludeEachOtherWithoutCycle) {
  std::map<std::string, std::set<std::string>> uses;
  for (const Include& include : IncludesOfOurCode()) {
    const std::string from = ModuleOf(include.file);
    const std::string to = ModuleOf(include.target);
    if (from != to) uses[from].insert(to);
  }
  // Every module on a cycle: the strongly connected components of more
  // than one module (Tarjan's walk).
  std::map<std::string, int> index, low;
  std::set<std::string> on_stack;
  std::vector<std::string> stack;
  std::vector<std::string> cycles;
  int next_index = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& module) {
    index[module] = low[module] = next_index++;
    stack.push_back(module);
    on_stack.insert(module);
    for (const std::string& next : uses[module]) {
      if (index.count(next) == 0) {
        visit(next);
        low[module] = std::min(low[module], low[next]);
      } else if (on_stack.count(next) != 0) {
        low[module] = std::min(low[module], index[next]);
      }
    }
    if (low[module] != index[module]) return;
    std::set<std::string> component;
    std::string last;
    do {
      last = stack.back();
      stack.pop_back();
      on_stack.erase(last);
      component.insert(last);
    } while (last != module);
    if (component.size() > 1) {
      std::string line;
      for (const std::string& m : component) line += (line.empty() ? "" : ", ") + m;
      cycles.push_back(line);
    }
  };
  std::vector<std::string> modules;
  for (const auto& [module, ignored] : uses) modules.push_back(module);
  for (const std::string& module : modules) {
    if (index.count(module) == 0) visit(module);
  }
  EXPECT_TRUE(cycles.empty()) << "modules that include each other in a cycle, each group in one "
                                 "line (break it with a lower module, or an interface the lower "
                                 "module owns):\n"
                              << ::testing::PrintToString(cycles);
}

struct BuiltLayer {
  std::string archive;
  std::vector<std::string> links;
};

// build/layers.txt: one line per layer target, "<target>\t<archive>\t<links;...>".
std::map<std::string, BuiltLayer> BuiltLayers() {
  std::map<std::string, BuiltLayer> built;
  std::ifstream in(std::string(PELORIS_BINARY_DIR) + "/layers.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string target, archive, links, item;
    std::getline(fields, target, '\t');
    std::getline(fields, archive, '\t');
    std::getline(fields, links, '\t');
    BuiltLayer& layer = built[target];
    layer.archive = archive;
    std::istringstream items(links);
    while (std::getline(items, item, ';')) layer.links.push_back(item);
  }
  return built;
}

TEST(Layers, LinksPointDown) {
  const std::map<std::string, BuiltLayer> built = BuiltLayers();
  ASSERT_FALSE(built.empty()) << "no layers.txt in " << PELORIS_BINARY_DIR;
  std::vector<std::string> wrong;
  for (const auto& [target, layer] : built) {
    const Layer* from = LayerNamed(target);
    ASSERT_NE(from, nullptr) << "layers.txt names " << target << ", which has no row here";
    for (const std::string& link : layer.links) {
      const Layer* to = LayerNamed(link);
      if (to != nullptr && !MayUse(*from, *to)) wrong.push_back(target + " links " + link);
    }
  }
  EXPECT_TRUE(wrong.empty()) << "links against the layers:\n" << ::testing::PrintToString(wrong);
}

// The external symbols of an archive: those it defines for good (weak and
// common definitions, such as inline functions, do not count) or those it
// leaves undefined.
std::set<std::string> Symbols(const std::string& archive, bool defined) {
  testing_support::ChildOptions options;
  options.error_file = "/dev/null";
  const std::string listing =
      testing_support::RunChild("/usr/bin/nm",
                                {"-g", "--format=posix", defined ? "--defined-only" : "--undefined-only", archive},
                                options)
          .output;
  std::set<std::string> symbols;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || name.back() == ':' || name.back() == ']') continue;
    if (!defined || (type != "W" && type != "V" && type != "w" && type != "v" && type != "C")) {
      symbols.insert(name);
    }
  }
  return symbols;
}

std::string Demangled(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 ? std::string(text.get()) : symbol;
}

TEST(Layers, SymbolsPointDown) {
  const std::map<std::string, BuiltLayer> built = BuiltLayers();
  ASSERT_FALSE(built.empty()) << "no layers.txt in " << PELORIS_BINARY_DIR;
  std::map<std::string, std::set<std::string>> defined;
  for (const auto& [target, layer] : built) {
    defined[target] = Symbols(layer.archive, /*defined=*/true);
    ASSERT_FALSE(defined[target].empty()) << "nm found no symbols in " << layer.archive;
  }
  std::vector<std::string> wrong;
  for (const auto& [target, layer] : built) {
    const Layer* from = LayerNamed(target);
    ASSERT_NE(from, nullptr) << "layers.txt names " << target << ", which has no row here";
    for (const std::string& symbol : Symbols(layer.archive, /*defined=*/false)) {
      for (const auto& [other, symbols] : defined) {
        if (!MayUse(*from, *LayerNamed(other)) && symbols.count(symbol) != 0) {
          wrong.push_back(target + " uses " + Demangled(symbol) + " of " + other);
        }
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << "calls against the layers:\n" << ::testing::PrintToString(wrong);
}

}  // namespace
