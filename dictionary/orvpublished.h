// Settings by published-property name: each class of the dictionary layer
// has a table of its published properties (name, kind, getter, setter),
// chained to its base class's table. The dictionary writes its settings by
// name, so an object without a property of that name simply skips it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/classes.h"
#include "foundation/variant.h"

enum class TPubKind { Text, Integer, Int64, Boolean, Strings };

struct TPublishedProp {
    const char* Name;
    TPubKind Kind;
    Variant (*Get)(const TObject& object);
    // nil for a read-only property.
    void (*Set)(TObject& object, const Variant& value);
};

// The published properties a class adds to those of its base.
class TPublishedClass {
public:
    TPublishedClass(const TPublishedClass* base, std::initializer_list<TPublishedProp> props)
        : base_(base), props_(props) {}
    // This class's property of that name (not case-sensitive), else its base's.
    const TPublishedProp* Find(std::string_view name) const;

private:
    const TPublishedClass* base_;
    std::vector<TPublishedProp> props_;
};

// What a class of this layer implements to publish its properties.
class TOrvPublished {
public:
    virtual ~TOrvPublished() = default;
    virtual const TPublishedClass& PublishedClass() const = 0;
};

// The published properties of the component set's own classes that the
// dictionary writes (TIBTable's TableName).
const TPublishedClass* PublishedClassOf(const TObject* object);
const TPublishedClass& IBTablePublishedClass();
const TPublishedProp* FindPublishedProp(const TObject* object, std::string_view name);
bool HasPublishedProp(const TObject* object, std::string_view name);
// False when the object has no such property.
bool GetPublishedProp(const TObject* object, std::string_view name, Variant& value);
// False when it has none or the property is read-only.
bool SetPublishedProp(TObject* object, std::string_view name, const Variant& value);
// Typed reads: the value, or the given default without the property.
std::string GetPublishedText(const TObject* object, std::string_view name, const std::string& fallback = "");
bool GetPublishedBool(const TObject* object, std::string_view name, bool fallback = false);

// Helpers that build property entries from a class's accessors.
#define ORV_PUB_GET(Cls, expr)                         \
    [](const TObject& o) -> Variant {                  \
        const auto& self = static_cast<const Cls&>(o); \
        return Variant(expr);                          \
    }
#define ORV_PUB_SET(Cls, stmt)             \
    [](TObject& o, const Variant& v) {     \
        auto& self = static_cast<Cls&>(o); \
        stmt;                              \
    }
#define ORV_PUB_TEXT(Cls, Name, Member) \
    { Name, TPubKind::Text, ORV_PUB_GET(Cls, self.Member), ORV_PUB_SET(Cls, self.Member = v.AsString()) }
#define ORV_PUB_BOOL(Cls, Name, Member) \
    { Name, TPubKind::Boolean, ORV_PUB_GET(Cls, self.Member), ORV_PUB_SET(Cls, self.Member = v.AsBoolean()) }
#define ORV_PUB_INT(Cls, Name, Member)                                                \
    {                                                                                 \
        Name, TPubKind::Integer, ORV_PUB_GET(Cls, static_cast<int32_t>(self.Member)), \
            ORV_PUB_SET(Cls, self.Member = v.AsInteger())                             \
    }
#define ORV_PUB_STRINGS(Cls, Name, Member)                             \
    {                                                                  \
        Name, TPubKind::Strings, ORV_PUB_GET(Cls, self.Member.Text()), \
            ORV_PUB_SET(Cls, self.Member.SetText(v.AsString()))        \
    }
