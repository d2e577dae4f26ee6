/*
 * Finds the published settings of an object by name and reads or writes them through the getter
 * and setter of the matching table entry. PublishedClassOf picks the table, Find searches it and
 * then its base tables, and the functions below share that path. A missing object, table or
 * property ends in a nil, a false or the caller's default, not in an exception.
 */
#include "dictionary/orvpublished.h"

#include "fbclient/ibtable.h"
#include "foundation/sysutils.h"

const TPublishedProp* TPublishedClass::Find(std::string_view name) const {
    // The derived table is searched before its base, so an entry of the same name hides the
    // inherited one.
    for (const TPublishedClass* c = this; c != nullptr; c = c->base_)
        for (const TPublishedProp& p : c->props_)
            if (SameText(p.Name, name)) return &p;
    return nullptr;
}

const TPublishedClass& IBTablePublishedClass() {
    static const TPublishedClass cls(nullptr, {{"TableName", TPubKind::Text, ORV_PUB_GET(TIBTable, self.TableName()),
                                                ORV_PUB_SET(TIBTable, self.SetTableName(v.AsString()))}});
    return cls;
}

const TPublishedClass* PublishedClassOf(const TObject* object) {
    if (object == nullptr) return nullptr;
    // Asked before the TIBTable test, so a table class that publishes its own properties is not
    // cut down to TableName.
    if (const auto* p = dynamic_cast<const TOrvPublished*>(object)) return &p->PublishedClass();
    if (dynamic_cast<const TIBTable*>(object) != nullptr) return &IBTablePublishedClass();
    return nullptr;
}

const TPublishedProp* FindPublishedProp(const TObject* object, std::string_view name) {
    const TPublishedClass* cls = PublishedClassOf(object);
    return cls != nullptr ? cls->Find(name) : nullptr;
}

bool HasPublishedProp(const TObject* object, std::string_view name) {
    return FindPublishedProp(object, name) != nullptr;
}

bool GetPublishedProp(const TObject* object, std::string_view name, Variant& value) {
    const TPublishedProp* p = FindPublishedProp(object, name);
    if (p == nullptr) return false;
    value = p->Get(*object);
    return true;
}

bool SetPublishedProp(TObject* object, std::string_view name, const Variant& value) {
    const TPublishedProp* p = FindPublishedProp(object, name);
    if (p == nullptr || p->Set == nullptr) return false;
    p->Set(*object, value);
    return true;
}

std::string GetPublishedText(const TObject* object, std::string_view name, const std::string& fallback) {
    Variant v;
    // The default stands for a missing property only; an existing property with an empty text
    // returns that empty text.
    return GetPublishedProp(object, name, v) ? v.AsString() : fallback;
}

bool GetPublishedBool(const TObject* object, std::string_view name, bool fallback) {
    Variant v;
    return GetPublishedProp(object, name, v) ? v.AsBoolean() : fallback;
}
