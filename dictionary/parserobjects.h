// The object kinds shared by the SELECT parser and its parse tree: the master
// list that owns every object of one parse, the non-owning list of parse
// objects, the holder of the database, transaction and query that the tree
// reads the catalogue through, and the text value of identifiers and variables.
//
// Every parse object is made by the master list and lives until the list is
// cleared (the parser's next text) or freed, so a whole tree goes in one step
// whatever the parse built before it ended.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/classes.h"

class TIBDatabase;
class TIBTransaction;
class TIBQuery;

// Owns the objects of one parse. Objects never leave it on their own.
class TParserMasterList {
public:
    TParserMasterList() = default;
    ~TParserMasterList() { Clear(); }
    TParserMasterList(const TParserMasterList&) = delete;
    TParserMasterList& operator=(const TParserMasterList&) = delete;

    // Creates an object of class T and appends it; the list owns it from the
    // start, so a failing initialisation afterwards loses nothing.
    template <class T, class... Args>
    T* New(Args&&... args) {
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = object.get();
        items_.push_back(std::move(object));
        return raw;
    }

    // Frees every object (the last made first).
    void Clear();
    int Count() const { return static_cast<int>(items_.size()); }
    TObject* Items(int index) const { return items_.at(static_cast<size_t>(index)).get(); }

private:
    std::vector<std::unique_ptr<TObject>> items_;
};

// Base of the parse objects; registered in the master list by Create.
class TParserBaseObject : public TObject {
public:
    TParserBaseObject() = default;
    TParserBaseObject(const TParserBaseObject&) = delete;
    TParserBaseObject& operator=(const TParserBaseObject&) = delete;
    const char* ClassName() const noexcept override { return "TParserBaseObject"; }
    static TParserBaseObject* Create(TParserMasterList* masterList);
};

// A list of parse-object references that owns none of them; items may be nil.
// It is itself owned by the master list.
class TParserObjectList : public TObject {
public:
    TParserObjectList() = default;
    TParserObjectList(const TParserObjectList&) = delete;
    TParserObjectList& operator=(const TParserObjectList&) = delete;
    const char* ClassName() const noexcept override { return "TParserObjectList"; }
    static TParserObjectList* Create(TParserMasterList* masterList);

    int Count() const { return static_cast<int>(items_.size()); }
    // Raises EListError for an index outside the list.
    TObject* Items(int index) const;
    TObject* operator[](int index) const { return Items(index); }
    int Add(TObject* item);
    void Insert(int index, TObject* item);
    void InsertFront(TObject* item) { Insert(0, item); }
    // Appends every item of other in its order, nil items included; nil does nothing.
    void AddList(const TParserObjectList* other);
    void Clear() { items_.clear(); }

private:
    std::vector<TObject*> items_;
};

// The name of an identifier or a variable, as the lexer hands it on.
class TParserVar : public TParserBaseObject {
public:
    explicit TParserVar(std::string text) : Text(std::move(text)) {}
    const char* ClassName() const noexcept override { return "TParserVar"; }
    static TParserVar* Create(TParserMasterList* masterList, std::string text);
    std::string Text;
};

// The database, transaction and query taken from one Firebird component.
class TParserIBDBObject : public TParserBaseObject {
public:
    TParserIBDBObject() = default;
    ~TParserIBDBObject() override;
    const char* ClassName() const noexcept override { return "TParserIBDBObject"; }
    // Raises for a missing or unsuitable component; the object then stays in
    // the master list.
    static TParserIBDBObject* Create(TParserMasterList* masterList, TObject* component);

    bool OwnsQuery = false;
    TIBTransaction* Transaction = nullptr;
    TIBDatabase* Database = nullptr;
    TIBQuery* Query = nullptr;

protected:
    // Derives database, transaction and query from the component.
    void InitIBDB(TObject* component);
};
