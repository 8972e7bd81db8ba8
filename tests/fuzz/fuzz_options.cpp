// The tokenizer, the option parser and the video option against references
// written from their definitions. Input domain: any line (cut at its first
// NUL): parsed whole by parse_boot_options, split into tokens by
// next_cmdline_token, given after "efifb:" to parse_video_option, and
// split at its first ';' into a list and a word for has_list_option.
#include "fake_firmware.h"
#include "fuzz_common.h"
#include "ref_numbers.h"

namespace {

// A snapshot of the option globals. The harness compares two of them: one read back after the real
// parser ran, one built by the reference from the same starting values.
struct Options {
    int32_t log_level;
    uint8_t nokaslr, efi_clear_flag, noinitrd, nochunk, novamap, disable_pci_dma;
    graphics_option_record video;
};

bool operator==(const graphics_option_record &a, const graphics_option_record &b)
{
    // Field by field rather than by memory, so padding in the record cannot make equal records
    // differ.
    return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
           a.format == b.format && a.depth == b.depth;
}
bool operator==(const Options &a, const Options &b)
{
    return a.log_level == b.log_level && a.nokaslr == b.nokaslr && a.efi_clear_flag == b.efi_clear_flag &&
           a.noinitrd == b.noinitrd && a.nochunk == b.nochunk && a.novamap == b.novamap &&
           a.disable_pci_dma == b.disable_pci_dma && a.video == b.video;
}

Options current()
{
    // The initializer is positional: its order must follow the fields of Options, or a value lands
    // in the wrong option.
    return {log_level,   opt_nokaslr, opt_efi_clear_flag,  opt_noinitrd,
            opt_nochunk, opt_novamap, opt_disable_pci_dma, graphics_option};
}

void set(const Options &o)
{
    log_level = o.log_level;
    opt_nokaslr = o.nokaslr;
    opt_efi_clear_flag = o.efi_clear_flag;
    opt_noinitrd = o.noinitrd;
    opt_nochunk = o.nochunk;
    opt_novamap = o.novamap;
    opt_disable_pci_dma = o.disable_pci_dma;
    graphics_option = o.video;
}

// The buffer as C sees it: bytes, a NUL after the last.
struct Buf {
    std::string b;
    // Any index past the text reads as 0, so the reference can look one or two bytes ahead without
    // a bounds check.
    uint8_t at(size_t i) const { return i < b.size() ? uint8_t(b[i]) : 0; }
};

size_t skip_ws(const Buf &s, size_t p)
{
    while (ref::is_space(s.at(p)))
        p++;
    return p;
}

// Offsets into the Buf, not pointers, so they can be compared with the real tokenizer's pointers
// by adding the start of its buffer. value is empty when the token has no '='; next is the start
// of the following token or the end of the text.
struct Token {
    size_t key;
    std::optional<size_t> value;
    size_t next;
};

// Cuts the token in place as the real routine does: NULs are written into s over the '=', a
// closing quote and the ending space, so key and value become C strings. Expects position on a
// byte that is neither space nor NUL. For "a=b c" in quotes the key is a and the value is b c.
Token token(Buf &s, size_t position)
{
    bool in_quotes = false, begun_quoted = false;
    size_t start = position;
    if (s.at(position) == '"') {
        start = position + 1;
        in_quotes = begun_quoted = true;
    }
    std::optional<size_t> eq;
    size_t i = 0;
    for (;; i++) {
        const uint8_t c = s.at(start + i);
        if (c == 0 || (ref::is_space(c) && !in_quotes))
            break;
        // Only the first '=' splits, and never one that opens the token: a=b=c gives the value
        // b=c, and =a=b gives the key =a with the value b. An '=' inside quotes splits too.
        if (c == '=' && i >= 1 && !eq)
            eq = i;
        if (c == '"')
            in_quotes = !in_quotes;
    }
    const size_t end = i;
    const uint8_t stop = s.at(start + end);
    Token t{start, std::nullopt, 0};
    if (eq) {
        s.b[start + *eq] = 0;
        size_t v = start + *eq + 1;
        // A closing quote goes only with a value that opened with one
        // (a=b"c d" keeps both quotes).
        if (s.at(v) == '"') {
            // With a lone quote as the value (a=") the opening quote is also the last byte: it is
            // cleared, and v already points at the end of the token, so the value is empty.
            v++;
            if (s.at(start + end - 1) == '"')
                s.b[start + end - 1] = 0;
        }
        t.value = v;
    }
    // end > 0 matters for a token that is a single quote: start + end - 1 would then be the
    // opening quote itself, which has to stay.
    if (begun_quoted && end > 0 && s.at(start + end - 1) == '"')
        s.b[start + end - 1] = 0;
    size_t next;
    // Only a space is overwritten and stepped over. At the end of the text next stays on the NUL,
    // which ends the callers' loops.
    if (stop != 0) {
        s.b[start + end] = 0;
        next = start + end + 1;
    } else {
        next = start + end;
    }
    t.next = skip_ws(s, next);
    return t;
}

std::string c_at(const Buf &s, size_t p)
{
    std::string r;
    while (s.at(p))
        r.push_back(char(s.at(p++)));
    return r;
}

// An item must match whole: nochunk is not found in nochunks, and disable_early_pci_dma is not
// found inside no_disable_early_pci_dma. An empty word matches an empty item that has a comma
// after it, as in ",a", but not the end of "a," nor an empty list.
bool has_item(const std::string &list, const std::string &word)
{
    size_t item = 0;
    while (item < list.size()) {
        if (list.compare(item, word.size(), word) == 0 || (word.empty())) {
            const size_t after = item + word.size();
            if (list.compare(item, word.size(), word) == 0 && (after >= list.size() || list[after] == ','))
                return true;
        }
        const size_t comma = list.find(',', item);
        item = comma == std::string::npos ? list.size() : comma + 1;
    }
    return false;
}

// Applies the items from left to right onto g, so a later one overrides an earlier one. g is
// written only once an item is known to end properly; a malformed item leaves it as it was, and a
// field the item's form does not set keeps its old value.
void video(const std::string &t, graphics_option_record &g)
{
    Buf s{t};
    size_t p = 0;
    // An item ends at a comma, which is stepped over, or at the end of the text, which is not.
    auto sep = [&](size_t q, size_t *after) {
        if (s.at(q) == 0) {
            *after = q;
            return true;
        }
        if (s.at(q) == ',') {
            *after = q + 1;
            return true;
        }
        return false;
    };
    auto starts = [&](size_t q, const char *k) { return t.compare(q, std::string(k).size(), k) == 0; };
    while (s.at(p) != 0) {
        size_t q, after;
        if (starts(p, "mode=")) {
            // Base 0, so mode=0x10 is mode 16. No digits at all gives 0, so a bare "mode=" selects
            // mode 0.
            const uint64_t n = ref::parse_ull(t, p + 5, &q, 0);
            if (sep(q, &after)) {
                g.kind = 1;
                g.mode_or_width = uint32_t(n);
                p = after;
                continue;
            }
        }
        if (ref::is_digit(s.at(p))) {
            // Base 10 keeps the 'x' as the separator: 0x600 is width 0 and height 600, not a
            // hexadecimal number.
            const uint64_t w = ref::parse_ull(t, p, &q, 10);
            if (s.at(q) == 'x' && ref::is_digit(s.at(q + 1))) {
                const uint64_t h = ref::parse_ull(t, q + 1, &q, 10);
                int32_t format = -1;
                uint8_t depth = 0;
                bool ok = true;
                // The suffix is a colour order or a depth, not both: 1024x768-32 gives format -1
                // and depth 32, 1024x768-rgb gives format 0 and depth 0. The depth keeps its low 8
                // bits, so -256 gives 0.
                if (s.at(q) == '-') {
                    q++;
                    if (starts(q, "rgb")) {
                        format = 0;
                        q += 3;
                    } else if (starts(q, "bgr")) {
                        format = 1;
                        q += 3;
                    } else if (ref::is_digit(s.at(q))) {
                        depth = uint8_t(ref::parse_ull(t, q, &q, 10));
                    } else
                        ok = false;
                }
                if (ok && sep(q, &after)) {
                    g.kind = 2;
                    g.mode_or_width = uint32_t(w);
                    g.height = uint32_t(h);
                    g.format = format;
                    g.depth = depth;
                    p = after;
                    continue;
                }
            }
        }
        if (starts(p, "auto") && sep(p + 4, &after)) {
            g.kind = 3;
            p = after;
            continue;
        }
        if (starts(p, "list") && sep(p + 4, &after)) {
            g.kind = 4;
            p = after;
            continue;
        }
        // No form matched, or one matched but had trailing text, such as "automatic": skip to the
        // next item. Taking the comma here keeps the loop moving.
        while (s.at(p) != 0 && s.at(p) != ',')
            p++;
        if (s.at(p) == ',')
            p++;
    }
}

void parse(const std::string &line, Options &o)
{
    // Only the first 1023 bytes count; a token that crosses the limit is parsed in its shortened
    // form.
    Buf s{line.substr(0, 1023)};
    size_t p = skip_ws(s, 0);
    while (s.at(p) != 0) {
        const Token t = token(s, p);
        p = t.next;
        const std::string key = c_at(s, t.key);
        // A bare "--" ends the options, while "--=x" has a value and does not.
        if (!t.value && key == "--")
            break;
        if (key == "nokaslr")
            o.nokaslr = 1;
        else if (key == "quiet")
            o.log_level = 4;
        else if (key == "noinitrd")
            o.noinitrd = 1;
        else if (key == "efi" && t.value) {
            const std::string list = c_at(s, *t.value);
            // nochunk is assigned and novamap accumulates: after "efi=nochunk,novamap efi=debug"
            // nochunk is 0 and novamap is still 1.
            o.nochunk = has_item(list, "nochunk");
            o.novamap = o.novamap | has_item(list, "novamap");
            o.efi_clear_flag = 0;
            if (has_item(list, "disable_early_pci_dma"))
                o.disable_pci_dma = 1;
            // Tested after the positive form, so a list naming both ends at 0 whatever their
            // order.
            if (has_item(list, "no_disable_early_pci_dma"))
                o.disable_pci_dma = 0;
            if (has_item(list, "debug"))
                o.log_level = 10;
        } else if (key == "video" && t.value) {
            const std::string v = c_at(s, *t.value);
            if (v.compare(0, 6, "efifb:") == 0)
                video(v.substr(6), o.video);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Taken once, on the first call, before any parse has changed the globals; each input then
    // starts from these values.
    static const Options at_start = current();
    static fake::FakeFirmware *fw = nullptr;
    static unsigned runs = 0;
    if (fw == nullptr || ++runs % 20000 == 0) {
        delete fw;
        fw = new fake::FakeFirmware;
    }
    const std::string line = ref::text_of(data, size);

    // The whole parser, from the image's values.
    set(at_start);
    // Exactly the text and its NUL on the heap, so an access beyond it is a sanitizer report.
    std::unique_ptr<char[]> copy(new char[line.size() + 1]);
    std::copy(line.c_str(), line.c_str() + line.size() + 1, copy.get());
    FUZZ_CHECK(parse_boot_options(copy.get()) == EFI_SUCCESS, "parse_boot_options failed");
    // The token walk below reuses this buffer, so it has to be still uncut here.
    FUZZ_CHECK(std::string(copy.get()) == line, "the caller's line was written");
    FUZZ_CHECK(fw->pool_list().empty(), "the parse copy was not freed");
    Options want = at_start;
    parse(line, want);
    const Options got = current();
    FUZZ_CHECK(got == want, "options differ: log_level %d/%d nochunk %d/%d novamap %d/%d pci %d/%d video %u/%u",
               got.log_level, want.log_level, got.nochunk, want.nochunk, got.novamap, want.novamap,
               got.disable_pci_dma, want.disable_pci_dma, got.video.kind, want.video.kind);

    // Token by token, on an exact-sized copy.
    Buf s{line};
    size_t p = skip_ws(s, 0);
    FUZZ_CHECK(skip_whitespace(copy.get()) == copy.get() + p, "skip_whitespace");
    char *position = copy.get() + p;
    // Both sides cut their own buffer as they go, so every step starts from the state the previous
    // cuts left.
    while (s.at(p) != 0) {
        const Token t = token(s, p);
        char *key = nullptr, *value = nullptr;
        position = next_cmdline_token(position, &key, &value);
        FUZZ_CHECK(key == copy.get() + t.key, "token key");
        FUZZ_CHECK(t.value ? value == copy.get() + *t.value : value == nullptr, "token value");
        FUZZ_CHECK(position == copy.get() + t.next, "next token");
        p = t.next;
    }
    // Compares the whole buffers, which also finds a stray write that no key, value or next
    // pointer would show. cut is the first differing byte, or the size when there is none.
    const size_t cut = size_t(std::mismatch(s.b.begin(), s.b.end(), copy.get()).first - s.b.begin());
    FUZZ_CHECK(cut == s.b.size(), "the tokens were cut differently at byte %zu", cut);

    // The video option alone, from a record of all ones.
    graphics_option_record all_ones;
    // No item form sets kind to this value, so an untouched record stays recognizable; "auto", for
    // one, must change kind and leave the other four fields alone.
    all_ones = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, -1, 0xFF};
    graphics_option = all_ones;
    parse_video_option(line.c_str());
    graphics_option_record v = all_ones;
    video(line, v);
    FUZZ_CHECK(graphics_option == v, "video: kind %u/%u width %u/%u height %u/%u format %d/%d depth %u/%u",
               graphics_option.kind, v.kind, graphics_option.mode_or_width, v.mode_or_width, graphics_option.height,
               v.height, graphics_option.format, v.format, graphics_option.depth, v.depth);

    // The list matcher.
    const size_t semi = line.find(';');
    // Everything after the first ';' is the word: "novamap,debug;debug" must give 1. The result is
    // compared as exactly 0 or 1, not as any nonzero value.
    if (semi != std::string::npos) {
        const std::string list = line.substr(0, semi), word = line.substr(semi + 1);
        FUZZ_CHECK(has_list_option(list.c_str(), word.c_str()) == int(has_item(list, word)), "has_list_option");
    }
    set(at_start);
    return 0;
}
