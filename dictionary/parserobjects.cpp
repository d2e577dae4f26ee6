/*
 * Implements the objects that a parse creates and how they are owned. The Create functions build
 * through the master list, which frees the objects, while TParserObjectList merely refers to them.
 * TParserIBDBObject turns one Firebird component into a database, transaction and query, and
 * tracks whether the query is its own.
 */
#include "dictionary/parserobjects.h"

#include "fbclient/ibquery.h"
#include "fbclient/ibdatabase.h"
#include "foundation/sysutils.h"

// Popping from the back fixes the order of destruction, which vector::clear does not promise.
void TParserMasterList::Clear() {
    while (!items_.empty()) items_.pop_back();
}

TParserBaseObject* TParserBaseObject::Create(TParserMasterList* masterList) {
    return masterList->New<TParserBaseObject>();
}

TParserObjectList* TParserObjectList::Create(TParserMasterList* masterList) {
    return masterList->New<TParserObjectList>();
}

TObject* TParserObjectList::Items(int index) const {
    // Raises the list error that callers expect instead of reading outside the vector.
    if (index < 0 || index >= Count()) throw EListError("List index (" + IntToStr(index) + ") out of bounds");
    return items_[static_cast<size_t>(index)];
}

int TParserObjectList::Add(TObject* item) {
    items_.push_back(item);
    return Count() - 1;
}

void TParserObjectList::Insert(int index, TObject* item) {
    // An index equal to Count() is accepted and appends; that is also how InsertFront works on an
    // empty list.
    if (index < 0 || index > Count()) throw EListError("List index (" + IntToStr(index) + ") out of bounds");
    items_.insert(items_.begin() + index, item);
}

void TParserObjectList::AddList(const TParserObjectList* other) {
    if (other == nullptr) return;
    const std::vector<TObject*> items = other->items_;  // a list may be appended to itself
    items_.insert(items_.end(), items.begin(), items.end());
}

TParserVar* TParserVar::Create(TParserMasterList* masterList, std::string text) {
    return masterList->New<TParserVar>(std::move(text));
}

TParserIBDBObject::~TParserIBDBObject() {
    // A query passed in by the caller is left alone; one made by InitIBDB is freed here.
    if (OwnsQuery) delete Query;
}

TParserIBDBObject* TParserIBDBObject::Create(TParserMasterList* masterList, TObject* component) {
    // Registered before initialisation, so if InitIBDB raises, the master list still frees the
    // object.
    auto* object = masterList->New<TParserIBDBObject>();
    object->InitIBDB(component);
    return object;
}

void TParserIBDBObject::InitIBDB(TObject* component) {
    OwnsQuery = false;
    if (component == nullptr) throw Exception("TParserIBDBObject.Create: aIBDBObject is not assigned");

    // Reads Transaction, so it must run after that is set. The unique_ptr holds the query until
    // SetTransaction has succeeded, and ownership is recorded last.
    auto ownQuery = [this]() {
        auto query = std::make_unique<TIBQuery>(nullptr);
        query->SetTransaction(Transaction);
        Query = query.release();
        OwnsQuery = true;
    };

    // A database needs a default transaction and an open connection before a query is created on
    // it.
    if (auto* database = dynamic_cast<TIBDatabase*>(component)) {
        Database = database;
        Transaction = database->DefaultTransaction();
        if (Transaction == nullptr)
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBDatabase) has no default transaction");
        if (!database->Connected())
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBDatabase) is not connected");
        ownQuery();
        return;
    }
    if (auto* transaction = dynamic_cast<TIBTransaction*>(component)) {
        Transaction = transaction;
        Database = transaction->DefaultDatabase();
        if (Database == nullptr)
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBTransaction) has no database assigned");
        if (!Database->Connected())
            throw Exception(
                "TParserIBDBObject.Create: aIBDBObject (IBTransaction), the default database is not connected");
        ownQuery();
        return;
    }
    if (auto* query = dynamic_cast<TIBQuery*>(component)) {
        // OwnsQuery stays false, so even if a check below raises, the destructor does not delete
        // the caller's query.
        Query = query;
        Transaction = query->Transaction();
        Database = query->Database();
        if (Database == nullptr)
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBQuery) has no database assigned");
        if (Transaction == nullptr)
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBQuery) has no transaction assigned");
        if (!Database->Connected())
            throw Exception("TParserIBDBObject.Create: aIBDBObject (IBQuery), the database is not connected");
        return;
    }
    throw Exception("TParserIBDBObject.Create: aIBDBObject must be of IB type");
}
