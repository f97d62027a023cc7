/*
 * Checks the generated Wayland keymap by compiling its text with libxkbcommon and reading back the
 * symbols its keys give. Compiled turns a set of text bindings into a keymap and a state, and
 * typed replays planned runs, each under a Compiled made from that run's bindings, so tests
 * compare the characters that arrive and not the keymap's wording. keysymsOf turns UTF-16 test
 * strings into the keysyms that TextKeymap takes. A TextKeymap carries its bindings from one plan
 * to the next, so the order of the plan calls within a test matters.
 */
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

#include "platform/events.h"
#include "platform/linux/wayland/keymap.h"

namespace linuxbackend {
namespace {

// When the text does not compile, keymap and state both stay null; check keymap before calling
// keysym.
struct Compiled {
  // Without the default include paths the keymap text has to stand on its own: an include of the
  // system's XKB data would not resolve.
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{
      xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES), &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap{nullptr, &xkb_keymap_unref};
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{nullptr, &xkb_state_unref};

  explicit Compiled(const TextBindings& bindings) {
    keymap.reset(xkb_keymap_new_from_string(context.get(), keymapText(bindings).c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                            XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (keymap) state.reset(xkb_state_new(keymap.get()));
  }
  // The keysym the key gives with the modifiers of `flags` held.
  xkb_keysym_t keysym(KeyCode code, uint64_t flags = 0) {
    // The call replaces the whole modifier and layout state, so nothing held for an earlier lookup
    // leaks into this one.
    xkb_state_update_mask(state.get(), modifierMask(flags), 0, 0, 0, 0, 0);
    // XKB keycodes are the kernel's key codes plus 8: key code 30 is looked up as 38.
    return xkb_state_key_get_one_sym(state.get(), code + 8);
  }
};

// What the keys of the runs type, each run under its own keymap.
std::u32string typed(const std::vector<TextChunk>& chunks) {
  std::u32string text;
  for (const TextChunk& chunk : chunks) {
    Compiled compiled(chunk.bindings);
    // The message matches no expected text, so a keymap that fails to compile shows up as a
    // mismatch in the caller's comparison.
    if (!compiled.keymap) return U"(keymap does not compile)";
    // A key without a character adds U+0000 here instead of vanishing from the result.
    for (const KeyCode key : chunk.keys) text += static_cast<char32_t>(xkb_keysym_to_utf32(compiled.keysym(key)));
  }
  return text;
}

std::vector<Keysym> keysymsOf(const std::u16string& units) {
  std::vector<Keysym> keysyms;
  // value() throws for a code point that has no keysym, so test strings may hold only characters
  // that have one.
  for (const char32_t point : codePoints(units)) keysyms.push_back(keysymForCodePoint(point).value());
  return keysyms;
}

TEST(WaylandKeymap, UsKeysTypeTheirSymbolsAndShiftTheirSecondOnes) {
  Compiled compiled({});
  ASSERT_TRUE(compiled.keymap);
  for (uint16_t virtualKey = 0; virtualKey < 128; ++virtualKey) {
    const auto code = keyCodeForVirtualKey(virtualKey);
    // Both lookups must know the same virtual keys; an entry added to one table alone fails here.
    EXPECT_EQ(code.has_value(), keysymForVirtualKey(virtualKey).has_value()) << virtualKey;
    if (code) {
      EXPECT_EQ(compiled.keysym(*code), *keysymForVirtualKey(virtualKey)) << virtualKey;
    }
  }
  // Return (0xff0d) and Left (0xff51) are listed because Shift must leave them unchanged, unlike
  // the printing keys.
  const struct {
    uint16_t virtualKey;
    xkb_keysym_t shifted;
  } cases[] = {{0, 'A'}, {18, '!'}, {39, '"'}, {50, '~'}, {44, '?'}, {36, 0xff0d}, {123, 0xff51}};
  for (const auto& c : cases) {
    EXPECT_EQ(compiled.keysym(*keyCodeForVirtualKey(c.virtualKey), platform::shiftFlag), c.shifted) << c.virtualKey;
    // Control, Alt and Super leave the symbol as it is: shortcuts see the plain key.
    EXPECT_EQ(compiled.keysym(*keyCodeForVirtualKey(c.virtualKey), platform::controlFlag | platform::commandFlag |
                                                                        platform::optionFlag),
              *keysymForVirtualKey(c.virtualKey));
  }
}

TEST(WaylandKeymap, ModifierMaskNamesTheKeymapsModifiers) {
  Compiled compiled({});
  ASSERT_TRUE(compiled.keymap);
  const struct {
    uint64_t flag;
    const char* name;
  } cases[] = {{platform::shiftFlag, XKB_MOD_NAME_SHIFT}, {platform::controlFlag, XKB_MOD_NAME_CTRL},
               {platform::optionFlag, XKB_MOD_NAME_ALT}, {platform::commandFlag, XKB_MOD_NAME_LOGO}};
  for (const auto& c : cases) {
    // The mask is the bit at the modifier's index: Control has index 2 in XKB's fixed order, so
    // its mask is 4.
    EXPECT_EQ(modifierMask(c.flag), 1u << xkb_keymap_mod_get_index(compiled.keymap.get(), c.name)) << c.name;
  }
  EXPECT_EQ(modifierMask(platform::functionFlag), 0u);
}

TEST(WaylandKeymap, TextArrivesExactlyWhateverItsCharacters) {
  const std::u16string cases[] = {
      u"héllo ✓ 😀 ﬁ",
      u"Hello, World! ~`@#$%^&*()_+{}|:\"<>?",
      u"e\u0301 a\u0308\u0323",                        // combining marks after their base
      u"👩‍👩‍👧 🇫🇷 ✋🏽",                                 // joiners, flags, skin tones
      u"Ελληνικά русский עברית العربية 日本語 한국어 ไทย",
      u"tab\there\rnew\nline\b\x1b\x7f",
      std::u16string(u"lone ") + char16_t(0xd83d) + u" surrogate",  // typed as U+FFFD
  };
  for (const std::u16string& text : cases) {
    TextKeymap keymap;
    std::u32string expected;
    // The expected text takes the same way through keysyms, because some characters change on it:
    // a newline becomes the Return key, which reads back as U+000D.
    for (const Keysym keysym : keysymsOf(text)) expected += static_cast<char32_t>(xkb_keysym_to_utf32(keysym));
    EXPECT_EQ(typed(keymap.plan(keysymsOf(text))), expected);
    // Keysyms without a character would give U+0000 on both sides and still compare equal, so
    // their absence is checked separately.
    EXPECT_EQ(expected.find(U'\0'), std::u32string::npos);
  }
}

TEST(WaylandKeymap, TextKeysKeepTheirCharacterUntilEveryKeyIsTaken) {
  TextKeymap keymap({200, 201, 202});
  // À takes 200 and É takes 201, and the second À reuses 200. Filling free keys changes the keymap
  // but rebinds nothing.
  auto chunks = keymap.plan(keysymsOf(u"ÀÉÀ"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].changed);
  EXPECT_FALSE(chunks[0].rebinds);
  EXPECT_EQ(chunks[0].keys, (std::vector<KeyCode>{200, 201, 200}));

  // Bound characters and plain US keys need no new keymap.
  chunks = keymap.plan(keysymsOf(u"Éa1À"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_FALSE(chunks[0].changed);

  // The third key is still free; the fourth character takes the key typed longest ago (É, before À).
  chunks = keymap.plan(keysymsOf(u"Ç"));
  EXPECT_FALSE(chunks.at(0).rebinds);
  chunks = keymap.plan(keysymsOf(u"Ñ"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].rebinds);
  EXPECT_EQ(chunks[0].keys, std::vector<KeyCode>{201});
  // Only 201 has a new character, Ñ (0xd1); À (0xc0) and Ç (0xc7) keep their keys.
  EXPECT_EQ(keymap.bindings(), (TextBindings{{200, 0xc0}, {201, 0xd1}, {202, 0xc7}}));
}

TEST(WaylandKeymap, TextWithMoreCharactersThanKeysGoesOutInRuns) {
  TextKeymap few({200, 201, 202});
  // Six characters here are not on US keys, the space is, and there are three keys to bind, so one
  // keymap cannot be enough.
  const std::u16string text = u"ÀÉÎÕÜÀÉÎÕÜ ÿ";
  const auto chunks = few.plan(keysymsOf(text));
  ASSERT_GE(chunks.size(), 2u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].bindings.size(), 3u);
    // The first run finds free keys; a later run exists only because a key had to be taken from
    // another character.
    EXPECT_EQ(chunks[i].rebinds, i > 0) << i;
  }
  EXPECT_EQ(typed(chunks), U"ÀÉÎÕÜÀÉÎÕÜ ÿ");

  // Hundreds of different characters through the keys the US layout leaves free.
  std::u16string many;
  for (char16_t c = 0x4e00; c < 0x4e00 + 400; ++c) many += c;
  TextKeymap keymap;
  const auto runs = keymap.plan(keysymsOf(many));
  // This is the division rounded up, so each run but the last must use all the keys: with 150
  // keys, 549 / 150 gives 3 runs.
  EXPECT_EQ(runs.size(), (400 + textKeyCodes().size() - 1) / textKeyCodes().size());
  const std::vector<char32_t> points = codePoints(many);
  EXPECT_EQ(typed(runs), std::u32string(points.begin(), points.end()));
}

TEST(WaylandKeymap, LongVariedTextTypedOneCharacterAtATimeNeedsFewKeymaps) {
  // 1,500 characters drawn from 360, each planned on its own as it is typed, with the rest of the text ahead.
  std::u16string text;
  uint32_t seed = 3;
  for (int i = 0; i < 1500; ++i) {
    // A fixed seed and wrapping unsigned arithmetic give the same text on each run. The first step
    // gives 3310558080, whose upper half 50515 leaves 115 modulo 360, hence U+0173.
    seed = seed * 1103515245 + 12345;
    text += static_cast<char16_t>(0x100 + (seed >> 16) % 360);
  }
  const std::vector<Keysym> all = keysymsOf(text);
  TextKeymap keymap;
  std::vector<TextChunk> runs;
  size_t keymaps = 0, waits = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::vector<Keysym> ahead(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end());
    for (TextChunk& chunk : keymap.plan({all[i]}, ahead)) {
      keymaps += chunk.changed;
      waits += chunk.rebinds;
      runs.push_back(std::move(chunk));
    }
  }
  const std::vector<char32_t> points = codePoints(text);
  EXPECT_EQ(typed(runs), std::u32string(points.begin(), points.end()));
  // Without the text ahead, nearly every other character would need a keymap and a wait of its own.
  EXPECT_LE(keymaps, 12u);
  // The first keymap only fills free keys, so the limit on waits is one below that on keymaps.
  EXPECT_LE(waits, 11u);
}

TEST(WaylandKeymap, TextKeysAreFreeOfUsKeysAndWithinXkbRange) {
  for (const KeyCode code : textKeyCodes()) {
    EXPECT_GE(code, 1u);
    EXPECT_LE(code + 8, 255u);
    // An empty optional differs from any code, so virtual keys without a key pass.
    for (uint16_t virtualKey = 0; virtualKey < 128; ++virtualKey) EXPECT_NE(keyCodeForVirtualKey(virtualKey), code);
  }
  // With at least 101 keys, the 400 characters planned above fit in four runs.
  EXPECT_GT(textKeyCodes().size(), 100u);
}

}  // namespace
}  // namespace linuxbackend
