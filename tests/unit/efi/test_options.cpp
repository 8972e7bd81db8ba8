// Boot-option parsing: the tokenizer's quoting, the option words in command
// line order, and the parser's one failure.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "stub_test.h"

static bool operator==(const stub_globals &a, const stub_globals &b)
{
    return a.log_level == b.log_level && a.opt_nokaslr == b.opt_nokaslr &&
           a.opt_efi_clear_flag == b.opt_efi_clear_flag && a.opt_noinitrd == b.opt_noinitrd &&
           a.opt_nochunk == b.opt_nochunk && a.opt_novamap == b.opt_novamap &&
           a.opt_disable_pci_dma == b.opt_disable_pci_dma && a.graphics_option.kind == b.graphics_option.kind &&
           a.graphics_option.mode_or_width == b.graphics_option.mode_or_width &&
           a.graphics_option.height == b.graphics_option.height &&
           a.graphics_option.format == b.graphics_option.format &&
           a.graphics_option.depth == b.graphics_option.depth;
}

static std::ostream &operator<<(std::ostream &os, const stub_globals &g)
{
    return os << "log_level " << g.log_level << ", nokaslr " << +g.opt_nokaslr << ", efi_clear_flag "
              << +g.opt_efi_clear_flag << ", noinitrd " << +g.opt_noinitrd << ", nochunk " << +g.opt_nochunk
              << ", novamap " << +g.opt_novamap << ", disable_pci_dma " << +g.opt_disable_pci_dma
              << ", graphics " << g.graphics_option.kind << "/" << g.graphics_option.mode_or_width;
}

namespace {

struct token_case {
    std::string text;
    std::string key;
    const char *value; // nullptr: no '='
    size_t next;       // offset of the next token
};

void PrintTo(const token_case &c, std::ostream *os)
{
    *os << ::testing::PrintToString(c.text);
}

class Tokenizer : public ::testing::TestWithParam<token_case> {};

TEST_P(Tokenizer, SplitsOneToken)
{
    const token_case &c = GetParam();
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back(0);
    char *key = nullptr;
    char *value = reinterpret_cast<char *>(1);
    char *next = next_cmdline_token(buffer.data(), &key, &value);

    EXPECT_EQ(std::string(key), c.key);
    if (c.value == nullptr)
        EXPECT_EQ(value, nullptr);
    else
        EXPECT_EQ(value != nullptr ? std::string(value) : "(null)", c.value);
    EXPECT_EQ(next - buffer.data(), static_cast<ptrdiff_t>(c.next));
}

INSTANTIATE_TEST_SUITE_P(
    Quoting, Tokenizer,
    ::testing::Values(token_case{"a=\"b c\"", "a", "b c", 7}, token_case{"\"a=b c\"", "a", "b c", 7},
                      token_case{"a=b\"c d\"", "a", "b\"c d\"", 8}, token_case{"a=\"b\"c", "a", "b\"c", 6},
                      token_case{"a=\"x y\"z", "a", "x y\"z", 8}, token_case{"a=b=c", "a", "b=c", 5},
                      token_case{"=x", "=x", nullptr, 2}, token_case{"\"a\"=b", "a\"", "b", 5},
                      token_case{"\"quiet\" x", "quiet", nullptr, 8}, token_case{"a=\"b c", "a", "b c", 6},
                      token_case{"\"a=b c", "a", "b c", 6}, token_case{"\"\"", "", nullptr, 2},
                      token_case{"a=\"\"", "a", "", 4}, token_case{"\"a b\"", "a b", nullptr, 5},
                      token_case{"--", "--", nullptr, 2}));

INSTANTIATE_TEST_SUITE_P(
    Separators, Tokenizer,
    ::testing::Values(token_case{"abc def", "abc", nullptr, 4}, token_case{"abc  \t def", "abc", nullptr, 7},
                      token_case{"a=\tb", "a", "", 3}, token_case{"x\ny", "x", nullptr, 2},
                      token_case{"x\x0by", "x", nullptr, 2}, token_case{"x\x0cy", "x", nullptr, 2},
                      token_case{"x\ry", "x", nullptr, 2}, token_case{"x\xa0y", "x", nullptr, 2},
                      token_case{"\xc3\xa0y", "\xc3", nullptr, 2}, token_case{"x ", "x", nullptr, 2},
                      token_case{"x", "x", nullptr, 1}));

struct list_case {
    const char *list;
    const char *word;
    int found;
};

void PrintTo(const list_case &c, std::ostream *os)
{
    *os << c.word << " in " << ::testing::PrintToString(std::string(c.list));
}

class ListOption : public ::testing::TestWithParam<list_case> {};

TEST_P(ListOption, MatchesWholeItems)
{
    EXPECT_EQ(has_list_option(GetParam().list, GetParam().word), GetParam().found);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListOption,
                         ::testing::Values(list_case{"a,b", "b", 1}, list_case{"a,b", "a", 1},
                                           list_case{"ab", "a", 0}, list_case{"a", "ab", 0},
                                           list_case{"", "x", 0}, list_case{"x,,y", "y", 1},
                                           list_case{"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
                                           list_case{"debug,novamap", "novamap", 1}));

struct option_case {
    const char *name;
    std::string line;
    std::function<void()> preset;                   // globals before the parse
    std::function<void(stub_globals &)> expect;     // changes from the values before
};

stub_globals now()
{
    return {log_level,   opt_nokaslr, opt_efi_clear_flag, opt_noinitrd,    opt_nochunk,
            opt_novamap, opt_disable_pci_dma, graphics_option, system_table};
}

void none() {}
void unchanged(stub_globals &) {}

const option_case option_table[] = {
    {"quiet_then_debug", "quiet efi=debug", none, [](stub_globals &g) { g.log_level = 10; }},
    {"debug_then_quiet", "efi=debug quiet", none, [](stub_globals &g) { g.log_level = 4; }},
    {"novamap_then_nochunk", "efi=novamap efi=nochunk", none,
     [](stub_globals &g) { g.opt_novamap = 1, g.opt_nochunk = 1; }},
    {"nochunk_then_novamap", "efi=nochunk efi=novamap", none, [](stub_globals &g) { g.opt_novamap = 1; }},
    {"novamap_is_never_cleared", "efi=nochunk", [] { opt_novamap = 1; },
     [](stub_globals &g) { g.opt_nochunk = 1; }},
    {"pci_dma_on", "efi=disable_early_pci_dma", none, [](stub_globals &g) { g.opt_disable_pci_dma = 1; }},
    {"pci_dma_on_then_off_in_one_list", "efi=disable_early_pci_dma,no_disable_early_pci_dma", none, unchanged},
    {"pci_dma_off_wins_in_any_order", "efi=no_disable_early_pci_dma,disable_early_pci_dma", none, unchanged},
    {"pci_dma_off_alone", "efi=no_disable_early_pci_dma", [] { opt_disable_pci_dma = 1; },
     [](stub_globals &g) { g.opt_disable_pci_dma = 0; }},
    {"debug_list_keeps_pci_dma", "efi=disable_early_pci_dma efi=debug,novamap", none,
     [](stub_globals &g) { g.opt_disable_pci_dma = 1, g.log_level = 10, g.opt_novamap = 1; }},
    {"empty_efi_value", "efi=", [] { opt_nochunk = 1, opt_efi_clear_flag = 1; },
     [](stub_globals &g) { g.opt_nochunk = 0, g.opt_efi_clear_flag = 0; }},
    {"efi_without_value", "efi", [] { opt_nochunk = 1, opt_efi_clear_flag = 1; }, unchanged},
    {"list_items_match_whole", "efi=debugx,xnovamap", none, unchanged},
    {"bare_dashes_end_the_words", "quiet -- efi=debug", none, [](stub_globals &g) { g.log_level = 4; }},
    {"dashes_with_value_do_not", "--=1 quiet", none, [](stub_globals &g) { g.log_level = 4; }},
    {"nokaslr_ignores_its_value", "nokaslr=0", [] { opt_nokaslr = 0; },
     [](stub_globals &g) { g.opt_nokaslr = 1; }},
    {"words_are_case_sensitive", "QUIET Noinitrd", none, unchanged},
    // Whole words only: a word that begins or ends like an option is another word.
    {"quietly", "quietly", none, unchanged},
    {"quie", "quie", none, unchanged},
    {"noinitrdx", "noinitrdx", none, unchanged},
    {"nokaslrx", "nokaslrx", [] { opt_nokaslr = 0; }, unchanged},
    {"efix_debug", "efix=debug", [] { opt_nochunk = 1, opt_efi_clear_flag = 1; }, unchanged},
    {"ef_debug", "ef=debug", [] { opt_nochunk = 1, opt_efi_clear_flag = 1; }, unchanged},
    {"videox_list", "videox=efifb:list", none, unchanged},
    {"vide_list", "vide=efifb:list", none, unchanged},
    {"dashes_longer", "--- quiet", none, [](stub_globals &g) { g.log_level = 4; }},
    {"noinitrd", "noinitrd", none, [](stub_globals &g) { g.opt_noinitrd = 1; }},
    {"quoted_word", "\"quiet\"", none, [](stub_globals &g) { g.log_level = 4; }},
    {"other_blanks_separate", "x\tquiet\x0bnoinitrd\xa0nokaslr", [] { opt_nokaslr = 0; },
     [](stub_globals &g) { g.log_level = 4, g.opt_noinitrd = 1, g.opt_nokaslr = 1; }},
    {"unknown_words_pass", "root=/dev/sda1 dtb=x.dtb initrd=y quiet", none,
     [](stub_globals &g) { g.log_level = 4; }},
    {"blanks_only", " \t\n ", none, unchanged},
    {"empty", "", none, unchanged},
    {"video_mode", "video=efifb:mode=3", none,
     [](stub_globals &g) { g.graphics_option.kind = GRAPHICS_MODE, g.graphics_option.mode_or_width = 3; }},
    {"video_empty_value", "video=efifb:", none, unchanged},
    {"video_other_values", "video=vga video video=efifb", none, unchanged},
    {"video_later_wins", "video=efifb:list video=efifb:mode=2", none,
     [](stub_globals &g) { g.graphics_option.kind = GRAPHICS_MODE, g.graphics_option.mode_or_width = 2; }},
    {"word_ending_at_byte_1023", std::string(1017, 'x') + " quiet", none,
     [](stub_globals &g) { g.log_level = 4; }},
    {"word_cut_at_byte_1023", std::string(1018, 'x') + " quiet", none, unchanged},
};

void PrintTo(const option_case &c, std::ostream *os)
{
    *os << c.name;
}

class Options : public StubTest, public ::testing::WithParamInterface<option_case> {};

TEST_P(Options, WordsSetTheOptionVariables)
{
    const option_case &c = GetParam();
    c.preset();
    stub_globals want = now();
    c.expect(want);
    const std::string line = c.line;
    // The parse copy, seen just before it is released.
    std::vector<std::pair<void *, fake::PoolInfo>> blocks;
    fw.on_call(fake::Service::FreePool, 1, [&] { blocks = fw.pool_list(); });

    EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(now(), want);
    EXPECT_EQ(line, c.line) << "the caller's line was written";
    EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 1u);
    // Loader data, the line's first 1023 bytes at most and a NUL.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].second.size, std::min<size_t>(c.line.size(), 1023) + 1);
    EXPECT_EQ(blocks[0].second.type, static_cast<EFI_MEMORY_TYPE>(EfiLoaderData));
}

INSTANTIATE_TEST_SUITE_P(Lines, Options, ::testing::ValuesIn(option_table),
                         [](const auto &info) { return std::string(info.param.name); });

using OptionParser = StubTest;

TEST_F(OptionParser, FailedCopyChangesNothing)
{
    fw.fail_nth(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(parse_boot_options("quiet noinitrd efi=debug"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(now(), globals_at_start());
    EXPECT_TRUE(fw.console_calls().empty());
}

TEST_F(OptionParser, NullLineNeedsNothing)
{
    EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.calls(fake::Service::AllocatePool), 0u);
}

} // namespace
