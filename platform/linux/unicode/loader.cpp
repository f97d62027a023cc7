/*
 * Forwards the text::full calls to a table of functions that a shared module hands out. Whichever
 * comes first, one of these calls or unicodeModuleFailure, opens the module and asks its entry for
 * the table; the outcome, table or failure line, stays in one static that all later calls read.
 * unicodeModuleFailure returns the failure as a value, while the text::full functions throw it.
 */
#include "platform/linux/unicode/loader.h"

#include <dlfcn.h>

#include "platform/desktop.h"
#include "platform/linux/modules.h"
#include "platform/linux/unicode/module.h"

// text::full for the executables: the functions of the Unicode module, opened on the first call.

namespace linuxbackend {
namespace {

struct LoadedModule {
  const FullUnicodeFunctions* functions = nullptr;
  std::string failure;
};

// Loaded once for the life of the process; the module is never closed.
const LoadedModule& loadedModule() {
  // A function-local static is initialised once even when threads arrive together. A failed load
  // is kept as well, so it is not tried again.
  static const LoadedModule loaded = [] {
    LoadedModule module;
    const std::string path = modulePath(unicodeModuleName);
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call. RTLD_LOCAL keeps
    // the module's own text::full definitions, named like those below, out of symbol lookup for
    // libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    const auto entry =
        handle == nullptr ? nullptr : reinterpret_cast<FullUnicodeEntry>(dlsym(handle, fullUnicodeSymbol));
    if (entry != nullptr) module.functions = entry();
    if (module.functions == nullptr) module.failure = moduleLoadFailure("the Unicode text module", path);
    return module;
  }();
  return loaded;
}

}  // namespace

std::optional<std::string> unicodeModuleFailure() {
  const LoadedModule& loaded = loadedModule();
  if (loaded.functions == nullptr) return loaded.failure;
  return std::nullopt;
}

}  // namespace linuxbackend

namespace text::full {
namespace {

const linuxbackend::FullUnicodeFunctions& module() {
  const linuxbackend::LoadedModule& loaded = linuxbackend::loadedModule();
  if (loaded.functions == nullptr) throw platform::DesktopFailure(loaded.failure);
  return *loaded.functions;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view utf8) { return module().graphemes(utf8); }
std::string firstCharacters(std::string_view utf8, size_t count) { return module().firstCharacters(utf8, count); }
std::string lowercase(std::string_view utf8) { return module().lowercase(utf8); }
std::string uppercase(std::string_view utf8) { return module().uppercase(utf8); }
char32_t simpleLowercase(char32_t point) { return module().simpleLowercase(point); }
char32_t simpleUppercase(char32_t point) { return module().simpleUppercase(point); }
bool canonicallyEqual(std::string_view a, std::string_view b) { return module().canonicallyEqual(a, b); }
bool startsWithCanonically(std::string_view whole, std::string_view prefix) {
  return module().startsWithCanonically(whole, prefix);
}
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return module().containsIgnoringCase(haystack, needle);
}

}  // namespace text::full
