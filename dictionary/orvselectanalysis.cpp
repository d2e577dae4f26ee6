/*
 * Builds the process's single analysis state at first use and fixes the order in which lexer and
 * parser are released.
 */
#include "dictionary/orvselectanalysis.h"

#include "dictionary/parserselect.h"

TSelectAnalysisState& TSelectAnalysisState::Instance() {
    static TSelectAnalysisState state;
    return state;
}

void TSelectAnalysisState::SetLexerAndParser(std::unique_ptr<TSelectLexer> lexer,
                                             std::unique_ptr<TSelectParser> parser) {
    // Released before the lexer it holds is replaced.
    parser_.reset();
    lexer_ = std::move(lexer);
    parser_ = std::move(parser);
}

TSelectAnalysisState::~TSelectAnalysisState() {
    parser_.reset();
    lexer_.reset();
}
