// Text scanning, name=value and tokenizing helpers, program variables and the
// substitution of parameter forms, starting a detached program, and the one
// routine set that masks secrets in every traced command line and parameter text.
//
// Texts are 8-bit strings (UTF-8 or code-page bytes); positions are 1-based byte
// positions; case folding touches ASCII letters only. All routines are plain
// functions without state apart from the program-variable registry; any thread
// may call them.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"
#include "foundation/variant.h"

// ---------------------------------------------------------------------------
// Character sets
// ---------------------------------------------------------------------------

// A set of 8-bit characters: the delimiter and quote sets of the word, token
// and name=value routines.
class TOrvCharSet {
public:
    TOrvCharSet() = default;
    TOrvCharSet(std::initializer_list<char> chars) {
        for (char c : chars) Include(c);
    }
    static TOrvCharSet FromString(std::string_view chars) {
        TOrvCharSet s;
        for (char c : chars) s.Include(c);
        return s;
    }
    bool Has(char c) const { return bits_.test(static_cast<unsigned char>(c)); }
    void Include(char c) { bits_.set(static_cast<unsigned char>(c)); }
    void Exclude(char c) { bits_.reset(static_cast<unsigned char>(c)); }
    bool Empty() const { return bits_.none(); }
    size_t Count() const { return bits_.count(); }
    // True when every member of other is a member here.
    bool Contains(const TOrvCharSet& other) const { return (other.bits_ & ~bits_).none(); }
    TOrvCharSet operator|(const TOrvCharSet& o) const {
        TOrvCharSet r;
        r.bits_ = bits_ | o.bits_;
        return r;
    }
    TOrvCharSet operator-(const TOrvCharSet& o) const {
        TOrvCharSet r;
        r.bits_ = bits_ & ~o.bits_;
        return r;
    }
    bool operator==(const TOrvCharSet& o) const { return bits_ == o.bits_; }

private:
    std::bitset<256> bits_;
};

// ---------------------------------------------------------------------------
// Words, fields and the scanning primitives
// ---------------------------------------------------------------------------

// Cuts the leading field off Text at its first delimiter (consumed); false,
// with Token empty and Text unchanged, when Text was empty.
bool GetToken(std::string& Text, std::string& Token, const TOrvCharSet& Delims);
// The N-th (1-based) word; empty when there is none.
std::string ExtractWord(std::string_view Text, int N, const TOrvCharSet& Delims, bool CountEmpty);
int WordCount(std::string_view Text, const TOrvCharSet& Delims, bool CountEmpty);
// 1-based index of the first word equal to Word (exact), 0 when absent.
int WordPosition(std::string_view Text, std::string_view Word, const TOrvCharSet& Delims);

// Kind masks of quoted strings and comments (the bit of kind k is 2^k).
constexpr int skSingleQuoted = 2;  // kind 1: '...', '' inside stands for '
constexpr int skDoubleQuoted = 4;  // kind 2: "...", no escape
constexpr int skBlockComment = 8;  // kind 3: /* ... */
constexpr int skLineComment = 16;  // kind 4: -- ... LF
constexpr int skStrings = skSingleQuoted | skDoubleQuoted;
constexpr int skComments = skBlockComment | skLineComment;

// When an element of a selected kind opens at Pos, moves Pos just after it and
// returns its kind (1 to 4); else 0 with Pos unchanged. An open string or block
// comment raises an Exception naming the whole text.
int SkipQuotedOrComment(std::string_view Text, int& Pos, int Kinds);
// Position of the ")" closing the "(" at Pos (after blanks when SkipBlanks);
// 0 when no "(" stands there. Parentheses inside selected kinds do not count.
// An unbalanced text raises "Paréntesis sin cerrar en '...'".
int FindMatchingBracket(std::string_view Text, int Pos, bool SkipBlanks, int Kinds);

// ---------------------------------------------------------------------------
// Quoting, name=value items, joining and cutting
// ---------------------------------------------------------------------------

// The quote character code 0 stands for "no quote"; code 0 in a quote set
// never matches.
bool IsQuoted(std::string_view Text, char Quote);
std::string QuoteIfNeeded(std::string_view Text, char Quote, std::string_view Trigger);
std::string Dequote(std::string_view Text, const TOrvCharSet& Quotes);
std::string StripQuotes(std::string_view Text);
// Position just after the closing quote of a quoted part at the start of Text;
// 0 when there is none or it is not closed.
int QuotedPartEnd(std::string_view Text, const TOrvCharSet& Quotes);

std::string NameOfPair(std::string_view Item, const TOrvCharSet& Quotes);
std::string ValueOfPair(std::string_view Item, const TOrvCharSet& Quotes);

// Parses Text as items separated by Delims (name, or name NameValueSep value,
// either part possibly quoted with a character of Quotes) into List. Traces its
// arguments at tlAll with secret values masked. Raises "StringToList: ..." for
// bad input, keeping the entries stored before the fault.
void StringToList(std::string_view Text, TStringList* List, bool ClearFirst, bool AddAll, const TOrvCharSet& Delims,
                  const TOrvCharSet& Quotes, char NameValueSep, bool TrimBlanks);

std::string JoinTexts(std::string_view A, std::string_view B, std::string_view Sep, char Quote);
std::string JoinWithSeparator(std::string_view List, std::string_view Item, std::string_view Sep, char Quote);
std::string AppendItem(std::string_view List, std::string_view Item, std::string_view Sep, char Quote = '\0');
// Cuts the next token off Text at the first match of one of Delims (tried in
// order at each position; empty Delims means ";"). A token opening with a
// character of Quotes is read up to its closing quote, which must be followed
// by a delimiter or the end. Text is left unchanged when it raises.
bool GetTokenS2(std::string& Text, std::string& Token, const std::vector<std::string>& Delims,
                const TOrvCharSet& Quotes);
// Text when it has at most MaxLen characters; else its first characters
// followed by Suffix, MaxLen characters in all (Suffix cut when it is that long).
std::string TruncateWithSuffix(std::string_view Text, int MaxLen, std::string_view Suffix);

// Two-digit upper-case hexadecimal codes of the members, ascending.
std::string CharSetToText(const TOrvCharSet& Chars);
// "[" + the items joined by ";" (quoted with double quotes where needed) + "]".
std::string StringArrayToText(const std::vector<std::string>& Items);

// ---------------------------------------------------------------------------
// Secrets in traced texts
// ---------------------------------------------------------------------------

// What stands in a trace line in place of a secret.
extern const char* const SecretMask;  // "*****"

// True for names that name a secret: PASSWORD, PASSWD, PWD, PASS, SECRET,
// TOKEN, CLAVE, CONTRASEÑA, CREDENTIAL(S), API_KEY, PRIVATE_KEY, AUTHORIZATION,
// and names holding one of them as a part (DB_PASSWORD, CLIENT_SECRET,
// refresh_token...), in any case.
bool IsSecretName(std::string_view Name);

// A name=value text (items separated by ";", ",", "&", CR or LF, values possibly
// quoted with ' or ") with the value of every item whose name IsSecretName
// replaced by SecretMask; everything else stands as written.
std::string MaskSecretValues(std::string_view Text, char NameValueSep = '=');
// The same with explicit item delimiters and quote characters (the ones of the
// parse whose input is traced).
std::string MaskSecretValues(std::string_view Text, const TOrvCharSet& Delims, const TOrvCharSet& Quotes,
                             char NameValueSep);

// The password part of an FTP server text server;user;password;passive (the
// third part up to the last ";", or the third part when there are three).
std::string MaskFtpPassword(std::string_view FtpText);

// An argument vector as it may be traced or shown: the value of -p / --password
// / -password (also attached: -pSECRET, --password=SECRET, and -p at the end of
// a short option group such as -vp) becomes SecretMask; in the value of -n /
// --defaultftp the password part is masked; every argument also passes through
// MaskSecretValues.
std::vector<std::string> MaskSecretsInArgs(const std::vector<std::string>& Args);
// The same for a one-dimensional variant array of texts (any other value is
// returned unchanged).
Variant MaskSecretsInArgs(const Variant& Params);

// ---------------------------------------------------------------------------
// Tokenizer and command arguments
// ---------------------------------------------------------------------------

// Tokens go into a string list; each entry's Data slot holds the token's
// 1-based start position in the text.
//
// Spec: items in double quotes separated by ";", each a kind digit (0 separate,
// 1 token of its own, 2 stop), ":" or ")" (absorb blanks around) and the
// delimiter characters; "c=xyz" makes one class named c.
void TokenizeStr(std::string_view Text, std::string_view Spec, bool UpperCase, bool TrimTokens, int MaxTokens,
                 TStringList& Tokens, int KeepKinds, int SkipKinds, std::string_view StopToken, bool AddEmpty,
                 std::string& Rest);
// The text as written from the start of token FromIdx to the start of token
// ToIdx (ToIdx == count: to the end of Text).
std::string GetOriginalString(const TStringList& Tokens, std::string_view Text, int FromIdx, int ToIdx,
                              bool TrimResult);
// The tokenizer preset for command scripts; returns the token count and, when
// there is at least one token, sets Positions to their start positions.
int TokenizeCommand(std::string_view Text, TStringList& Tokens, std::vector<int>& Positions, bool UpperCase,
                    std::string_view StopToken);
int FindMatchingBracketToken(const TStringList& Tokens, int Index);
int FindTokenIndex(const TStringList& Tokens, std::string_view Token, int Start);
// Finds Command (or, without one, the "(" at or after CmdPos) and splits its
// parenthesised, comma-separated argument list into Args. EndPos receives the
// position after the whole command.
bool ExtractCommandArgs(std::string_view Command, std::string_view Text, TStringList& Args, int& CmdPos, int& EndPos);
bool ExtractCommandArgsFromTokens(std::string_view Command, const TStringList& Tokens, std::string_view Text,
                                  TStringList& Args, int& CmdIdx, int& EndIdx);

// ---------------------------------------------------------------------------
// Program variables and parameter substitution
// ---------------------------------------------------------------------------

// The process-wide registry of NAME=value entries and its resolver hook, called
// with the upper-case name before every lookup.
TStringList& Variables();
extern std::function<void(const std::string& name)> OnGetVariable;

std::string GetVariable(std::string_view Name);
void ClearVariables();
// @NAME -> GetVariable(NAME); @FECHA_ACTUAL(expr) -> the ISO date of FE(expr)
// relative to now.
std::string ExpandVariables(std::string_view Text);
// Prefix_n (highest index first) -> element n of Params; Prefix_FE[(expr)] ->
// that date (as a date variant); otherwise unassigned.
Variant ParamRefValue(std::string_view Text, const Variant& Params, std::string_view Prefix);
// %_n -> element n of Params (highest first), %_FE[(expr)] -> ISO date relative
// to RefDate (0 = now), %_NAME -> value of NAME in NameValues. Values are
// inserted as they are: quoting for SQL is the caller's concern.
std::string SubstituteParams(std::string_view Text, const Variant& Params, const TStringList* NameValues,
                             TDateTime RefDate);

// ---------------------------------------------------------------------------
// Starting a program
// ---------------------------------------------------------------------------

// Starts Program detached (own session, standard streams on /dev/null, none of
// our other descriptors) with the elements of Params (a one-dimensional array
// of texts) as its arguments, exactly as given: no shell is involved. A program
// without folder part is looked up in the working folder when FolderPrefix is
// set, else along PATH. The working folder, when given, is the child's current
// folder. HiddenWindow has no meaning here. False when the start failed.
bool ExecProgram(std::string Program, std::string WorkingFolder, const Variant& Params, bool FolderPrefix,
                 bool HiddenWindow);
