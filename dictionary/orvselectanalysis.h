// The process-wide state of the SELECT analysis and of the dictionary reader:
// the analysis lock, the lexer and parser made at the first analysis and kept,
// and the application code of the connection, read once per process. One
// object lives from first use to the end of the process, which frees it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TSelectLexer;
class TSelectParser;

// A text computed once per process: the first caller reads it, every other
// caller (on any thread) waits for that read and sees the same value. A read
// that raises leaves nothing behind, so the next caller reads again.
class TReadOnceText {
public:
    const std::string& Get(const std::function<std::string()>& read) {
        std::call_once(flag_, [&] { value_ = read(); });
        return value_;
    }

private:
    std::once_flag flag_;
    std::string value_;
};

class TSelectAnalysisState {
public:
    // The one state of the process.
    static TSelectAnalysisState& Instance();

    // Held for a whole analysis: lexer and parser are not reentrant.
    std::recursive_mutex& Lock() { return lock_; }
    // Both nil until the first analysis; used under the lock.
    TSelectLexer* Lexer() const { return lexer_.get(); }
    TSelectParser* Parser() const { return parser_.get(); }
    void SetLexerAndParser(std::unique_ptr<TSelectLexer> lexer, std::unique_ptr<TSelectParser> parser);

    // COD_APLICACION of the connection that first needs it.
    TReadOnceText& ApplicationCode() { return applicationCode_; }

    ~TSelectAnalysisState();

private:
    TSelectAnalysisState() = default;
    std::recursive_mutex lock_;
    // The parser holds the lexer: it goes first.
    std::unique_ptr<TSelectLexer> lexer_;
    std::unique_ptr<TSelectParser> parser_;
    TReadOnceText applicationCode_;
};
