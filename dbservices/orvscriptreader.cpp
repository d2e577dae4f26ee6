#include "dbservices/orvscriptreader.h"

#include <cstring>

#include "foundation/codepage.h"
#include "foundation/orvutils.h"
#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// ===========================================================================
// SQL script reader
// ===========================================================================

namespace {

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The state of one ParseInput call.
class TScriptReader {
public:
    TScriptReader(TStream& stream, char& term, int& lineNo, char blockTerm)
        : stream_(stream), term_(term), lineNo_(lineNo), blockTerm_(blockTerm) {
        auto* hs = dynamic_cast<THandleStream*>(&stream);
        interactive_ = hs != nullptr && hs->Handle() == STDIN_FILENO;
    }

    // Reads one byte; false at the end of the stream (cur then 0).
    bool ReadChar() {
        prev_ = cur_;
        char c;
        if (stream_.Read(&c, 1) != 1) {
            cur_ = 0;
            return false;
        }
        cur_ = c;
        ++offset_;
        if (c == '\n') {
            ++lineNo_;
            if (interactive_) {
                std::fputs("> ", stdout);
                std::fflush(stdout);
            }
        }
        return true;
    }

    void ClearWords() {
        word_.clear();
        w1_.clear();
        w2_.clear();
        w3_.clear();
        count_ = 0;
        wordStartText_ = w1StartText_ = w2StartText_ = 0;
        wordStartOffset_ = w1StartOffset_ = w2StartOffset_ = 0;
        wordStartLine_ = w1StartLine_ = w2StartLine_ = 0;
    }

    void WordStep() {
        if (prev_ == '/' && cur_ == '*') {
            if (!word_.empty() && word_.back() == '/') word_.pop_back();
            return;
        }
        // A line comment is no word: the statement's first word is the one
        // after leading comment lines, so FOREACH and IF are found behind them.
        if (prev_ == '-' && cur_ == '-') {
            if (!word_.empty() && word_.back() == '-') word_.pop_back();
            return;
        }
        bool boundary = IsBlankChar(cur_) || cur_ == 0 || cur_ == term_;
        if (!boundary && count_ == 0 && blockTerm_ != 0 && cur_ == blockTerm_ && UpperCase(Trim(word_)) == "END")
            boundary = true;
        if (!boundary) {
            if (word_.empty()) {
                // Where the word began, so that a statement can give back the
                // text from a word on (see the COMMIT WORK case).
                wordStartText_ = text_.size();
                wordStartOffset_ = offset_ - 1;
                wordStartLine_ = lineNo_;
            }
            word_ += cur_;
            return;
        }
        FinishWord();
    }

    void FinishWord() {
        if (!word_.empty()) {
            w3_ = w2_;
            w2_ = w1_;
            w1_ = Trim(word_);
            w2StartText_ = w1StartText_;
            w2StartOffset_ = w1StartOffset_;
            w2StartLine_ = w1StartLine_;
            w1StartText_ = wordStartText_;
            w1StartOffset_ = wordStartOffset_;
            w1StartLine_ = wordStartLine_;
            word_.clear();
            ++count_;
        }
    }

    // Copies a comment or quoted string that begins at the current character.
    void CommentOrString() {
        std::string copied;
        if (prev_ == '-' && cur_ == '-') {
            while (ReadChar()) {
                copied += cur_;
                if (cur_ == '\n') break;
            }
            Append(copied);
            Trace(tlAll, "Coment: " + copied);
            // The line feed that ends the comment ends the word before it.
            FinishWord();
        } else if (prev_ == '/' && cur_ == '*') {
            bool starRead = false;
            bool closed = false;
            while (ReadChar()) {
                copied += cur_;
                if (starRead && cur_ == '/') {
                    closed = true;
                    break;
                }
                starRead = cur_ == '*';
            }
            if (!closed) throw Exception("Parser error: Comment not closed.");
            Append(copied);
            Trace(tlAll, "Coment: " + copied);
        } else if (cur_ == '\'' || cur_ == '"') {
            char quote = cur_;
            bool closed = false;
            while (ReadChar()) {
                copied += cur_;
                if (cur_ == quote) {
                    closed = true;
                    break;
                }
            }
            if (!closed) throw Exception(std::string("Parser error: String (") + quote + ") not closed.");
            Append(copied);
            Trace(tlAll, "Cadena: " + copied);
        }
    }

    // SET TERM x: true when the terminator changed.
    bool TermChange() {
        if (count_ == 3 && UpperCase(w3_) == "SET" && UpperCase(w2_) == "TERM") {
            if (w1_.size() != 1) throw Exception("Linea " + IntToStr(lineNo_) + ": Error en el comando SET TERM");
            Trace(tlAll, std::string("DelimiterChange: ") + term_ + " -> " + w1_ + ".");
            term_ = w1_[0];
            return true;
        }
        return false;
    }

    void Append(const std::string& s) {
        if (started_) text_ += s;
    }

    TStream& stream_;
    char& term_;
    int& lineNo_;
    char blockTerm_;
    bool interactive_ = false;
    bool started_ = false;
    char cur_ = 0;
    char prev_ = 0;
    int64_t offset_ = 0;  // bytes read by this call
    std::string text_;
    std::string word_, w1_, w2_, w3_;
    int count_ = 0;
    size_t wordStartText_ = 0, w1StartText_ = 0, w2StartText_ = 0;
    int64_t wordStartOffset_ = 0, w1StartOffset_ = 0, w2StartOffset_ = 0;
    int wordStartLine_ = 0, w1StartLine_ = 0, w2StartLine_ = 0;
};

}  // namespace

namespace {

// The first word of a statement is the keyword, also when its bracket follows
// without a blank ("IF(").
bool IsStatementKeyword(const std::string& word, const char* keyword) {
    std::string w = UpperCase(word);
    size_t n = std::strlen(keyword);
    return w.compare(0, n, keyword) == 0 && (w.size() == n || w[n] == '(');
}

// IfBlock: the block is the THEN block of an IF, which an END ELSE BEGIN
// continues into its ELSE block.
void ParseInputImpl(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                    std::string& Stmt, uint16_t* StmtCodePage, bool IfBlock) {
    Trace(tlTrace, "ParseInput...");
    Stmt.clear();
    TScriptReader r(Stream, Term, LineNo, BlockTerm);
    const bool inBlock = BlockTerm != 0;
    r.started_ = inBlock;
    r.ClearWords();
    bool foreach = false;
    bool ifStmt = false;
    bool done = false;
    // Where this call began reading, for giving back a bare COMMIT WORK.
    int64_t startPos = -1;
    if (!inBlock && !r.interactive_) {
        try {
            startPos = Stream.Position();
        } catch (const std::exception&) { startPos = -1; }
    }

    while (!done && r.ReadChar()) {
        char c = r.cur_;
        if (!r.started_) {
            if (IsBlankChar(c) || c == '/' || c == Term) continue;
            if (!(r.prev_ == '/' && c == '*')) {
                r.started_ = true;
                r.WordStep();
                StmtLine = LineNo;
                r.text_ += c;
            }
            r.CommentOrString();
            continue;
        }
        r.WordStep();
        if (c == '\n' && UpperCase(r.w2_) == "COMMIT" && UpperCase(r.w1_) == "WORK") {
            // A COMMIT WORK line without terminator is a statement of its own.
            // When an unterminated statement stands before it, that statement
            // is returned now and the stream is set back to the COMMIT, so the
            // next call returns it; nothing of the script is dropped.
            std::string before = Trim(std::string_view(r.text_).substr(0, r.w2StartText_));
            if (!inBlock && r.count_ > 2 && !before.empty() && startPos >= 0) {
                int64_t target = startPos + r.w2StartOffset_;
                int64_t got = -1;
                try {
                    got = Stream.Seek(target, soBeginning);
                } catch (const std::exception&) { got = -1; }
                if (got == target) {
                    LineNo = r.w2StartLine_;
                    Trace(tlInfo, "COMMIT WORK without termination after an unterminated statement.");
                    Stmt = before;
                    done = true;
                    break;
                }
            }
            Trace(tlInfo, "COMMIT WORK without termination.");
            Stmt = "COMMIT";
            done = true;
            break;
        }
        if (r.count_ == 1 && UpperCase(r.w1_) == "END" && inBlock && c == BlockTerm) {
            Stmt = r.text_;
            done = true;
            break;
        }
        if (c == Term) {
            if (inBlock) {
                r.text_ += c;
                r.TermChange();
            } else {
                r.started_ = false;
                if (r.TermChange()) {
                    r.text_.clear();
                } else {
                    Stmt = Trim(r.text_);
                    r.text_.clear();
                    if (!Stmt.empty()) done = true;
                }
            }
            r.ClearWords();
            continue;
        }
        r.text_ += c;
        r.CommentOrString();
        if (IfBlock && r.count_ == 3 && UpperCase(r.w3_) == "END" && UpperCase(r.w2_) == "ELSE" &&
            UpperCase(r.w1_) == "BEGIN") {
            // The ELSE block follows in the same block text; its statements
            // are counted from their own first word.
            r.ClearWords();
            continue;
        }
        if (r.count_ == 1 && IsStatementKeyword(r.w1_, "FOREACH")) {
            foreach
                = true;
            continue;
        }
        if (r.count_ == 1 && IsStatementKeyword(r.w1_, "IF")) {
            ifStmt = true;
            continue;
        }
        const bool foreachBody = foreach && UpperCase(r.w2_) == "DO" && UpperCase(r.w1_) == "BEGIN";
        const bool ifBody = ifStmt && UpperCase(r.w2_) == "THEN" && UpperCase(r.w1_) == "BEGIN";
        if (foreachBody || ifBody) {
            char innerTerm = Term;
            int scratchLine = 0;
            std::string block;
            ParseInputImpl(Stream, innerTerm, LineNo, scratchLine, Term, CodePage, block, nullptr, ifBody);
            r.text_ += block;
            if (!inBlock) {
                Stmt = Trim(r.text_);
                done = true;
                break;
            }
            r.text_ += Term;
            foreach
                = false;
            ifStmt = false;
            r.ClearWords();
        }
    }
    if (!done && r.started_) {
        if (inBlock) {
            Stmt = r.text_;
        } else {
            r.cur_ = 0;
            r.WordStep();
            if (!r.TermChange()) Stmt = Trim(r.text_);
        }
    }
    uint16_t cp = CodePage != 65535 ? CodePage : DefaultSystemCodePage;
    if (StmtCodePage != nullptr) *StmtCodePage = cp;
    Trace(tlTrace, "...ParseInput (devuelve CP " + IntToStr(cp) + "):");
    Trace(tlTrace, Stmt, cp);
}

}  // namespace

void ParseInput(TStream& Stream, char& Term, int& LineNo, int& StmtLine, char BlockTerm, uint16_t CodePage,
                std::string& Stmt, uint16_t* StmtCodePage) {
    ParseInputImpl(Stream, Term, LineNo, StmtLine, BlockTerm, CodePage, Stmt, StmtCodePage, false);
}
