// The SQL text model of the client layer.
//
// A small table-driven tokenizer (TOrvTokenList) splits a text into tokens by an
// ordered list of token kinds, each described by regular expressions (PCRE2,
// compiled once per pattern and matched in place at the current offset), then
// links matching brackets and records the bracket depth of every token.
//
// On top of it, TOrvParsedSQL is the clause model of one SQL statement: a
// SELECT (or WITH ... SELECT) is split at its clause keywords outside brackets
// into WITH, select list, FROM, WHERE, GROUP BY, HAVING, PLAN, UNION parts,
// ORDER BY and ROWS. Callers attach named WHERE conditions and named ORDER BY
// items and read the regenerated text (ModSql). Only bare identifiers count as
// clause keywords: a string literal 'FROM' or a quoted name "WHERE" never splits
// the statement.
#pragma once

#include "fbclient/orvsqltoken.h"

// ---------------------------------------------------------------------------
// Parsed SQL
// ---------------------------------------------------------------------------

// A parsed statement or one of its clauses. Objects form a tree: each owns the
// objects created with it as owner (its components), in creation order.
class TOrvParsedSQLBase : public TObject {
public:
    // The component constructor: no tokens. owner may be any object (or none);
    // it is only recorded (a parsed-SQL owner adopts its clauses itself), and a
    // parsed-SQL owner passes on its Delimiter.
    explicit TOrvParsedSQLBase(TObject* owner);
    ~TOrvParsedSQLBase() override;
    TOrvParsedSQLBase(const TOrvParsedSQLBase&) = delete;
    TOrvParsedSQLBase& operator=(const TOrvParsedSQLBase&) = delete;
    const char* ClassName() const noexcept override { return "TOrvParsedSQLBase"; }

    const std::string& Sql() const { return sql_; }
    TOrvTokenList* TokenList() const { return tokenList_; }
    int TokenFrom() const { return tokenFrom_; }
    int TokenTo() const { return tokenTo_; }
    std::string ModSql() const { return GetModSql(); }
    bool Modified() const { return GetModified(); }
    std::string TraceString() const { return GetTraceString(); }
    std::string Delimiter = " ";
    std::string Name;  // component name (for traces)
    TObject* Owner() const { return owner_; }
    // The parsed-SQL objects this one owns, in creation order.
    const std::vector<std::unique_ptr<TOrvParsedSQLBase>>& Components() const { return components_; }

    virtual void Analyze();
    // Kind 0: named WHERE conditions; kind 1: named ORDER BY items; else nullptr.
    virtual TOrvStringList* GetModList(int kind);
    const TOrvStringList* GetModList(int kind) const;
    // Sets, replaces or removes the named modifier; oldValue receives the
    // name's previous value ('' when it had none). True when applied; false
    // when nothing could change (unknown kind, statement not analysed).
    virtual bool SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                             std::string& oldValue);
    virtual bool GetModified() const;
    virtual std::string GetModSql() const;
    virtual std::string GetTraceString() const;
    // Copies Sql, the token list reference (not ownership), the token range and
    // both modifier lists.
    virtual void Assign(const TOrvParsedSQLBase& source);

    // Creates a T over tokens first..last of tokenList as a component of owner
    // and analyses it. Raises for a missing list or a range out of bounds (the
    // new object is then freed again).
    template <class T>
    static T* CreateChild(TOrvParsedSQLBase* owner, TOrvTokenList* tokenList, int first, int last);

protected:
    // Range checks, Sql from the tokens, Analyze.
    void Setup(TOrvTokenList* tokenList, int first, int last);
    // Appends child to the components; a child without tokens shares this
    // object's token list.
    TOrvParsedSQLBase* AdoptComponent(std::unique_ptr<TOrvParsedSQLBase> child);
    void FreeComponent(TOrvParsedSQLBase* child);
    // The modifier list lookup along the owner chain (every object has both).
    TOrvStringList* FindModList(int kind);
    bool IsTop() const;

    std::string sql_;
    TOrvTokenList* tokenList_ = nullptr;
    std::unique_ptr<TOrvTokenList> ownedTokenList_;
    int tokenFrom_ = -1;
    int tokenTo_ = -1;
    TOrvStringList whereMods_;
    TOrvStringList orderMods_;

private:
    TObject* owner_ = nullptr;
    std::vector<std::unique_ptr<TOrvParsedSQLBase>> components_;
};

// The clause classes: none analyses its text further.
#define ORV_PARSED_SQL_CLAUSE(Name, Base)                                 \
    class Name : public Base {                                            \
    public:                                                               \
        using Base::Base;                                                 \
        const char* ClassName() const noexcept override { return #Name; } \
    }

ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLCTE, TOrvParsedSQLBase);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLFlds, TOrvParsedSQLBase);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLSelectFlds, TOrvParsedSQLFlds);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLGroupBy, TOrvParsedSQLFlds);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLTabs, TOrvParsedSQLBase);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLConds, TOrvParsedSQLBase);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLHaving, TOrvParsedSQLConds);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLPlan, TOrvParsedSQLBase);
ORV_PARSED_SQL_CLAUSE(TOrvParsedSQLRows, TOrvParsedSQLBase);

// ORDER BY: its text plus the named items.
class TOrvParsedSQLOrderBy : public TOrvParsedSQLFlds {
public:
    using TOrvParsedSQLFlds::TOrvParsedSQLFlds;
    const char* ClassName() const noexcept override { return "TOrvParsedSQLOrderBy"; }
    std::string GetModSql() const override;
};

// WHERE: its text plus the named conditions.
class TOrvParsedSQLWhere : public TOrvParsedSQLConds {
public:
    using TOrvParsedSQLConds::TOrvParsedSQLConds;
    const char* ClassName() const noexcept override { return "TOrvParsedSQLWhere"; }
    std::string GetModSql() const override;
};

// One SELECT, or one UNION part of a SELECT.
class TOrvParsedSQLSelect : public TOrvParsedSQLBase {
public:
    explicit TOrvParsedSQLSelect(TObject* owner);
    const char* ClassName() const noexcept override { return "TOrvParsedSQLSelect"; }

    TOrvParsedSQLCTE* CTE = nullptr;
    TOrvParsedSQLSelectFlds* Select = nullptr;
    TOrvParsedSQLTabs* From = nullptr;
    TOrvParsedSQLWhere* Where = nullptr;
    TOrvParsedSQLGroupBy* GroupBy = nullptr;
    TOrvParsedSQLHaving* Having = nullptr;
    TOrvParsedSQLPlan* Plan = nullptr;
    std::vector<TOrvParsedSQLSelect*> Unions;  // the UNION parts, in order
    TOrvParsedSQLOrderBy* OrderBy = nullptr;
    TOrvParsedSQLRows* Rows = nullptr;
    bool UnionSelect = false;  // this object is a UNION part
    bool UnionAll = false;     // the part began with UNION ALL

    int UnionCount() const { return static_cast<int>(Unions.size()); }

    // Raises EOrvParser "TOrvParsedSQLSelect.Analyze error: No select fields
    // found in "..."" / "... No select tables found in "..."".
    void Analyze() override;
    bool SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                     std::string& oldValue) override;
    std::string GetModSql() const override;

private:
    void FreeClauses();
};

// The top object: the statement's text, its tokens and, for a statement that
// begins with SELECT or WITH (after any leading comments), its SELECT.
class TOrvParsedSQL : public TOrvParsedSQLBase {
public:
    explicit TOrvParsedSQL(TObject* owner);
    const char* ClassName() const noexcept override { return "TOrvParsedSQL"; }

    // Tokenizes and analyses sql. Raises EOrvParser when the text cannot be
    // tokenized or a SELECT cannot be split (nothing is left behind).
    static std::unique_ptr<TOrvParsedSQL> CreateFromSql(TObject* owner, std::string_view sql);

    TOrvParsedSQLSelect* SelectSql() const { return selectSql_; }
    virtual TOrvParsedSQLSelect* SqlObject() const { return selectSql_; }

    void Analyze() override;
    // Forwards to the SELECT. Without one (a statement that is not analysed)
    // nothing changes, oldValue is '' and the result is false.
    bool SetModifier(int kind, std::string_view name, std::string_view value, bool replace,
                     std::string& oldValue) override;
    std::string GetModSql() const override;

private:
    TOrvParsedSQLSelect* selectSql_ = nullptr;
    int selectFrom_ = -1;  // first token of the SELECT (after leading comments)
};

template <class T>
T* TOrvParsedSQLBase::CreateChild(TOrvParsedSQLBase* owner, TOrvTokenList* tokenList, int first, int last) {
    auto child = std::make_unique<T>(owner);
    T* raw = child.get();
    owner->AdoptComponent(std::move(child));
    try {
        raw->Setup(tokenList, first, last);
    } catch (...) {
        owner->FreeComponent(raw);
        throw;
    }
    return raw;
}
