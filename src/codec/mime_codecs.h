// MIME transfer and header codecs: base64 and base64url (RFC 4648, RFC 2045 §6.8),
// quoted-printable (RFC 2045 §6.7) and encoded words in header values (RFC 2047). Every
// function is pure: it keeps no state, and the strings it returns belong to the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace mail {

enum class Base64Alphabet {
  kStandard,  // "+" and "/" (RFC 4648 §4)
  kUrl,       // "-" and "_" (RFC 4648 §5)
};

enum class Base64Padding {
  kPadded,    // length a multiple of 4, "=" fill at the end
  kUnpadded,  // no "=" at all; a last group of 2 or 3 characters
};

std::string base64Encode(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard,
                         Base64Padding padding = Base64Padding::kPadded);

// The standard base64 characters that stand for `bytes` alone when they sit `shift` (0, 1 or 2)
// bytes past the start of a three-byte group of a longer encoded text: the characters that
// also carry bits of the neighbouring bytes are left out. A secret inside an encoded text (an
// SMTP AUTH PLAIN string, say) shows there as one of the three.
std::string base64Inner(std::string_view bytes, int shift);

// How a secret can show on its way out once a server or service has encoded it: padded base64,
// base64Inner() at each shift, and percent-encoded (either case of hex, or as a form writes
// it) as a link or a query carries it; as rewrites for a Redactor.
std::vector<std::function<std::string(std::string_view)>> encodedSecretForms();

// Standard padded base64 in lines of 76 characters, each line (the last included) ending in
// CR LF, as a MIME body part carries it (RFC 2045 §6.8). Empty input gives an empty text.
std::string base64EncodeLines(std::string_view bytes);

// Strict decoding: every character must belong to the alphabet, with "=" only as the padding
// form asks for; no white space is skipped. Nonzero bits left over in the last character are
// accepted (RFC 4648 §3.5 leaves that to the decoder). nullopt when the text does not decode.
std::optional<std::string> base64Decode(std::string_view text,
                                        Base64Alphabet alphabet = Base64Alphabet::kStandard,
                                        Base64Padding padding = Base64Padding::kPadded);

// The forgiving decoding of a base64 body part: every blank, tab, CR and LF is dropped; when
// `truncated` (the part was fetched only in part) the rest is shortened to a multiple of 4
// characters; then it is decoded as padded standard base64, and when that fails, with trailing
// "=" removed, as unpadded base64. A failed attempt keeps what decoded before its first error
// (whole groups of 4 characters; a padded group before the end still counts), and the longer of
// the two outcomes is returned. It never fails.
std::string base64DecodeBody(std::string_view text, bool truncated = false);

// Quoted-printable decoding (RFC 2045 §6.7) that never fails: "=" + two hex digits (either
// case) is that byte; "=" at the end of a line is a soft line break; blanks and tabs at the end
// of a line are dropped (rule 3); a hard line break is kept as written (CR LF or LF). An "="
// not followed by two hex digits is kept as it is (note 1 of §6.7), except an "=" with at most
// one hex digit at the very end of the text, which is what is left of an escape cut off by a
// partial fetch and is dropped.
std::string quotedPrintableDecode(std::string_view text);

// Quoted-printable encoding (RFC 2045 §6.7) of text whose line breaks are CR LF: each CR LF
// stays a line break; "=", a CR or LF that is not part of a CR LF, and every byte outside
// printable ASCII other than blank and tab become "=" and two upper-case hex digits; a blank or
// tab that ends a line (or the text) is encoded too; lines longer than 76 characters are broken
// with a soft line break ("=" CR LF), never inside an escape. Nothing is added at the end.
std::string quotedPrintableEncode(std::string_view text);

// A header value with its RFC 2047 encoded words (=?charset?B|Q?text?=) decoded to UTF-8.
// White space between two adjacent encoded words is dropped (§6.2), and the bytes of adjacent
// words in the same character set are joined before conversion, so a character split across
// two words survives. The character set may carry an RFC 2231 language ("utf-8*en"); UTF-8 and
// US-ASCII words are taken as UTF-8 (each run of invalid bytes becomes U+FFFD), other character
// sets go through toUtf8 (charset.h). A word that is malformed (bad syntax, bad base64, bad Q
// escape) stays as it is written; text outside encoded words is copied unchanged. A character
// set that is unknown or a word that does not convert fails the whole value, so the caller can
// keep the raw text or leave its field empty as its own rule says.
Result<std::string> decodeHeaderWords(std::string_view value);

enum class HeaderWords {
  kWhenNeeded,  // text that can stand in a header as it is is returned unchanged
  kAlways,      // any non-empty text becomes encoded words, so that it can be folded anywhere
};

// The header text as RFC 2047 "Q" encoded words in UTF-8 ("=?UTF-8?q?...?="), each at most 75
// characters long, split only between whole characters, joined by `separator` (a blank by
// default; "\r\n " folds them onto lines of their own). The encoded text uses only the
// characters §5(3) allows in a phrase, so the result can stand in any header. With kWhenNeeded,
// text made only of printable ASCII and tabs is returned unchanged, unless it holds "=?", which
// a reader would take for the start of an encoded word. kAlways serves printable text with a
// run too long for a header line of 998 bytes (RFC 5322 §2.1.1): only words can break it.
std::string encodeHeaderWords(std::string_view text, std::string_view separator = " ",
                              HeaderWords when = HeaderWords::kWhenNeeded);

}  // namespace mail
