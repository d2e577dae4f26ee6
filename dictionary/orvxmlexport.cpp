/*
 * Fills an XML template with database rows and writes the resulting document. ExportToXML loads
 * the template and ExportElement walks it recursively: an element with a query attribute is output
 * once per row, another one once, in both cases through ExportPass. ParseValue cuts texts and
 * attributes into segments, which Expand fills from run variables or from the current rows of the
 * open queries. Those queries form a stack shared by the whole walk, so a nested statement or text
 * can refer to an enclosing row. RemoveEmpty prunes the finished tree before it is saved.
 */
#include <pugixml.hpp>

#include <cctype>
#include <memory>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dbservices/orvdsutils.h"
#include "dictionary/orvxml.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibquery.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

void AddMessage(const TXmlMessageEvent& Event, std::string& Messages, int Kind, const std::string& Message,
                const std::string& Data) {
    if (Event) {
        Event(Kind, Message, Data);
        return;
    }
    // A message without text is dropped here together with its Data; an event, in contrast,
    // receives such a call.
    if (Message.empty()) return;
    const std::string line = Data.empty() ? Message : Message + "\r\nDatos:\r\n" + Data;
    Trace(Kind == 0 ? tlNone : (Kind == 1 ? tlWarning : tlError), line);
    if (!Messages.empty()) Messages += "\r\n";
    Messages += (Kind == 0 ? "" : (Kind == 1 ? "Aviso: " : "Error: ")) + line;
}

namespace {

// Names that begin with _ORV in any letter case steer the export: such elements and attributes are
// not copied to the output.
bool StartsWithControl(const char* name) {
    std::string u = UpperCase(std::string(name).substr(0, 4));
    return u == "_ORV";
}

std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// An element's own text: its text and CDATA children, trimmed.
std::string ElementText(const pugi::xml_node& node) {
    // Text before and after a child element is joined into one string, which ExportPass writes
    // ahead of the children.
    std::string text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    return Trim(text);
}

// Collects the chunks pugixml hands over while saving, so the document is complete in memory
// before it goes to the output stream.
struct TStringWriter : pugi::xml_writer {
    std::string Data;
    void write(const void* data, size_t size) override { Data.append(static_cast<const char*>(data), size); }
};

// A value of the template cut into literal text and placeholders once; each
// placeholder keeps the field it found in the query it last read.
struct TSegment {
    std::string Literal;  // text copied as it stands
    bool Placeholder = false;
    std::string Ref, Format, Name;
    // Position of the first dot in Ref; npos marks a run variable instead of a query field.
    size_t Dot = std::string::npos;
    // Id of the query in which Field was found. Ids start at 1, so the initial 0 matches no query
    // and forces the first lookup.
    mutable uint64_t QueryId = 0;
    mutable TField* Field = nullptr;
};
using TSegments = std::vector<TSegment>;

// Cuts a value at its bracketed references. "Total [Q.IMPORTE|0,00] EUR" gives the literal "Total
// ", a placeholder with Ref "Q.IMPORTE", Format "0,00" and Name "IMPORTE", and the literal " EUR".
// An empty value gives no segments.
TSegments ParseValue(const std::string& value) {
    TSegments segs;
    std::string literal;
    size_t i = 0;
    const size_t n = value.size();
    auto flush = [&] {
        if (literal.empty()) return;
        TSegment seg;
        seg.Literal = std::move(literal);
        segs.push_back(std::move(seg));
        literal.clear();
    };
    while (i < n) {
        if (value[i] != '[') {
            literal += value[i++];
            continue;
        }
        size_t j = i + 1;
        while (j < n && value[j] != ']' && value[j] != '[') ++j;
        // A second opening bracket ends the first attempt: in "a[b[c]" the text "a[b" stays
        // literal and "c" becomes the placeholder.
        if (j >= n || value[j] == '[') {
            literal.append(value, i, j - i);  // no closing bracket: copied as it stands
            i = j;
            continue;
        }
        const std::string text = value.substr(i + 1, j - i - 1);
        i = j + 1;
        flush();
        TSegment seg;
        seg.Placeholder = true;
        // The first bar separates reference and format, so a format may itself contain bars.
        const size_t bar = text.find('|');
        seg.Ref = bar == std::string::npos ? text : text.substr(0, bar);
        seg.Format = bar == std::string::npos ? std::string() : text.substr(bar + 1);
        seg.Dot = seg.Ref.find('.');
        seg.Name = seg.Dot == std::string::npos ? seg.Ref : seg.Ref.substr(seg.Dot + 1);
        segs.push_back(std::move(seg));
    }
    flush();
    return segs;
}

// What the export reads of one template element, worked out at its first pass.
struct TElementInfo {
    bool Control = false;
    pugi::xml_attribute QueryAttr;
    // The whole attribute name in capitals, prefix included: an attribute _OrvSqlCab is referred
    // to as [_ORVSQLCAB.FIELD].
    std::string QueryName;
    TSegments Text;
    std::vector<std::pair<pugi::xml_attribute, TSegments>> Attributes;
    std::vector<pugi::xml_node> Children;
};

// Holds references to the caller's values, event and messages, so these must outlive it.
class TExporter {
public:
    TExporter(TIBTransaction* tr, const std::vector<Variant>& values, const TStringList* names,
              const TXmlMessageEvent& event, std::string& messages, TXmlExportErrors* errors)
        : tr_(tr), values_(values), names_(names), event_(event), messages_(messages), errors_(errors) {}

    int ExportElement(const pugi::xml_node& src, pugi::xml_node* parent, pugi::xml_node& root);

private:
    struct TOpenQuery {
        std::string Name;
        TIBQuery* Query;
        uint64_t Id;
    };

    // The returned pointer leads into open_ and is valid only until a query is added or removed.
    const TOpenQuery* FindQuery(const std::string& name) const {
        // The newest entry: a nested element reusing a name takes precedence.
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (SameText(it->Name, name)) return &*it;
        return nullptr;
    }
    const TElementInfo& Info(const pugi::xml_node& src);
    Variant Reference(const std::string& ref) const;
    Variant Resolve(const TSegment& seg) const;
    std::string Expand(const TSegments& segs) const;
    std::string ValueText(const Variant& v, const std::string& format, const std::string& name) const;
    int ExportPass(const TElementInfo& info, pugi::xml_node out, pugi::xml_node& root);

    TIBTransaction* tr_;
    const std::vector<Variant>& values_;
    const TStringList* names_;
    const TXmlMessageEvent& event_;
    std::string& messages_;
    TXmlExportErrors* errors_;
    std::vector<TOpenQuery> open_;
    uint64_t nextQueryId_ = 1;
    // Keyed by pugixml's internal node pointer, so the template must stay loaded and unchanged
    // while the exporter lives. Each entry is allocated separately, and references to it hold
    // while the recursion adds others.
    std::unordered_map<const void*, std::unique_ptr<TElementInfo>> infos_;
};

const TElementInfo& TExporter::Info(const pugi::xml_node& src) {
    auto& slot = infos_[src.internal_object()];
    if (slot) return *slot;
    slot = std::make_unique<TElementInfo>();
    TElementInfo& info = *slot;
    info.Control = StartsWithControl(src.name());
    // A control element is skipped with its whole subtree, so the rest of it is not read.
    if (info.Control) return info;
    for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute())
        if (UpperAscii(a.name()).rfind("_ORVSQL", 0) == 0) {
            info.QueryAttr = a;
            info.QueryName = UpperAscii(a.name());
            // The first matching attribute supplies the query; further ones are left out of the
            // output like other control attributes.
            break;
        }
    info.Text = ParseValue(ElementText(src));
    for (pugi::xml_attribute a = src.first_attribute(); a; a = a.next_attribute())
        if (!StartsWithControl(a.name())) info.Attributes.emplace_back(a, ParseValue(a.value()));
    for (pugi::xml_node c = src.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) info.Children.push_back(c);
    return info;
}

// A dotted name is a field of an open query's current row, any other a run variable.
Variant TExporter::Reference(const std::string& ref) const {
    const size_t dot = ref.find('.');
    if (dot != std::string::npos) {
        const std::string queryName = ref.substr(0, dot), fieldName = ref.substr(dot + 1);
        const TOpenQuery* q = FindQuery(queryName);
        if (q == nullptr) throw Exception("No existe el query con el nombre " + queryName);
        TField* f = q->Query->FindField(fieldName);
        if (f == nullptr) throw Exception("No existe el campo " + fieldName + " en el query " + queryName);
        return f->AsVariant();
    }
    // Without a name list every undotted reference raises. A found index is also valid in values_,
    // because ExportToXML has compared both counts.
    const int i = names_ != nullptr ? names_->IndexOf(ref) : -1;
    if (i < 0) throw Exception("No existe ninguna variable para el parametro " + ref);
    return values_[static_cast<size_t>(i)];
}

// Same result as Reference, but the field is looked up once per opened query instead of once per
// row. Reopening a nested query for the next outer row gives it a new id, so a field pointer of
// the freed query is not used again.
Variant TExporter::Resolve(const TSegment& seg) const {
    if (seg.Dot == std::string::npos) return Reference(seg.Ref);
    const TOpenQuery* q = FindQuery(seg.Ref.substr(0, seg.Dot));
    if (q == nullptr || q->Id != seg.QueryId) {
        if (q == nullptr) return Reference(seg.Ref);  // raises the message
        seg.Field = q->Query->FindField(seg.Name);
        // Reference repeats the failed lookup in order to raise its message, and QueryId stays
        // unchanged.
        if (seg.Field == nullptr) return Reference(seg.Ref);
        seg.QueryId = q->Id;
    }
    return seg.Field->AsVariant();
}

std::string TExporter::ValueText(const Variant& v, const std::string& format, const std::string& name) const {
    const int type = static_cast<int>(v.VarType());
    switch (type) {
        case varEmpty:
        case varNull:
            // Null becomes an empty text, which ExportPass then leaves out of the document.
            return {};
        case varSmallint:
        case varInteger:
        case varOleStr:
        case varByte:
        case varString:
        case 72:
        // 64-bit integers in decimal, as a BIGINT column or COUNT(*) gives them.
        case varInt64:
        case varQWord:
            return v.AsString();
        case varSingle:
        case varDouble:
        case varCurrency: {
            std::string mask = format;
            if (mask.empty())
                mask = v.VarType() == varSingle ? "0.0######"
                                                : (v.VarType() == varDouble ? "0.0##############" : "0.0###");
            // A comma in the mask asks for decimal commas: the mask "0,00" is applied as "0.00",
            // and 12.5 comes out as "12,50". Without a comma the result is forced to a point,
            // whatever separator FormatFloat puts in.
            const bool commaDecimals = mask.find(',') != std::string::npos;
            for (char& c : mask)
                if (c == ',') c = '.';
            std::string r = FormatFloat(mask, v.AsDouble());
            for (char& c : r) {
                if (commaDecimals && c == '.')
                    c = ',';
                else if (!commaDecimals && c == ',')
                    c = '.';
            }
            return r;
        }
        case varDate:
            return FormatDateTime(format.empty() ? "yyyy-mm-dd hh:nn:ss" : format, v.AsDateTime());
        case varBoolean:
            return v.AsBoolean() ? "1" : "0";
        default:
            throw Exception(fmt::format("Tipo no soportado ({}) para el parametro {}", type, name));
    }
}

std::string TExporter::Expand(const TSegments& segs) const {
    std::string out;
    for (const TSegment& seg : segs)
        out += seg.Placeholder ? ValueText(Resolve(seg), seg.Format, seg.Name) : seg.Literal;
    return out;
}

// Writes one occurrence of an element into out: text, attributes, then children. The result counts
// the query rows of the descendants only. An exception passes through to the nearest enclosing
// query row, or out of the export when there is none.
int TExporter::ExportPass(const TElementInfo& info, pugi::xml_node out, pugi::xml_node& root) {
    int count = 0;
    if (!info.Text.empty()) {
        const std::string text = Expand(info.Text);
        if (!text.empty()) out.append_child(pugi::node_pcdata).set_value(text.c_str());
    }
    for (const auto& [a, segs] : info.Attributes) {
        const std::string text = Expand(segs);
        // An attribute left empty is no part of the output.
        if (!text.empty()) out.append_attribute(a.name()).set_value(text.c_str());
    }
    for (const pugi::xml_node& c : info.Children) count += ExportElement(c, &out, root);
    return count;
}

// A nil parent marks the template root, whose output node already exists; for other elements a new
// node is appended to the parent. Returns the rows output by this element and its descendants: 2
// rows with 3 nested rows each give 2 + 6 = 8.
int TExporter::ExportElement(const pugi::xml_node& src, pugi::xml_node* parent, pugi::xml_node& root) {
    const TElementInfo& info = Info(src);
    if (info.Control) return 0;
    const pugi::xml_attribute queryAttr = info.QueryAttr;
    auto newOutput = [&]() -> pugi::xml_node {
        if (parent == nullptr) return root;
        if (!*parent) throw Exception("ExportToXML error interno: destParentNode no asignado");
        pugi::xml_node n = parent->append_child(pugi::node_element);
        n.set_name(src.name());
        return n;
    };
    // An element whose query attribute is absent or empty is written once and adds no row of its
    // own.
    if (!queryAttr || queryAttr.value()[0] == '\0') return ExportPass(info, newOutput(), root);

    const std::string& queryName = info.QueryName;
    auto query = std::make_unique<TIBQuery>();
    query->SetDatabase(tr_->DefaultDatabase());
    query->SetTransaction(tr_);
    query->SetUniDirectional(true);
    // Needed before the statement is prepared. The export does not end a transaction that it
    // starts here.
    if (!tr_->InTransaction()) tr_->StartTransaction();
    query->SetSQLText(RewriteXmlParameters(queryAttr.value()));
    query->Prepare();
    TIBXSQLDA& params = query->Params();
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        const std::string& name = p.Name();
        // A dotted name takes the field's value as it is, whereas an empty text in a run variable
        // is bound as NULL.
        if (name.find('.') != std::string::npos) {
            p.SetAsVariant(Reference(name));
        } else {
            const Variant v = Reference(name);
            if (v.IsClear() || (v.IsString() && v.AsString().empty()))
                p.SetIsNull(true);
            else
                p.SetAsVariant(v);
        }
    }
    // Added after the parameters are bound, so a parameter with this query's own name still
    // reaches an enclosing query. Added before Open, with the guard below removing the entry if
    // Open raises.
    open_.push_back({queryName, query.get(), nextQueryId_++});
    // Declared after query and therefore run before it is freed, so open_ holds no pointer to a
    // destroyed query. The search goes by pointer because nested queries may share a name.
    TScopeExit removeEntry([this, q = query.get()] {
        for (auto it = open_.rbegin(); it != open_.rend(); ++it)
            if (it->Query == q) {
                open_.erase(std::next(it).base());
                break;
            }
    });
    query->Open();

    int count = 0;
    while (!query->Eof()) {
        pugi::xml_node out;
        // For the root, all rows write into the same node; this remembers where the children of
        // the failing row begin.
        pugi::xml_node lastBefore = root.last_child();
        try {
            out = newOutput();
            // When ExportPass raises, nothing is added, so nested rows already written under this
            // row leave the count together with its node. A nested query that cannot be prepared
            // or opened also ends here, in the outer row.
            count += ExportPass(info, out, root) + 1;
        } catch (const std::exception& e) {
            // The row's node goes and does not count; the other rows go on.
            if (parent != nullptr && out)
                parent->remove_child(out);
            else if (parent == nullptr)
                while (root.last_child() != lastBefore && root.last_child()) root.remove_child(root.last_child());
            std::string dump;
            // The dump may fail as well; its message then takes the place of the data, and the
            // loop goes on to the next row.
            try {
                dump = DumpDataset(query.get());
            } catch (const std::exception& d) { dump = d.what(); }
            if (errors_ != nullptr) {
                if (errors_->Count == 0) errors_->FirstMessage = e.what();
                ++errors_->Count;
            }
            AddMessage(event_, messages_, 2, e.what(), dump);
        }
        query->Next();
    }
    return count;
}

// Elements without attributes, children or text go, from the leaves upwards.
void RemoveEmpty(pugi::xml_node node) {
    for (pugi::xml_node c = node.last_child(); c;) {
        // Taken before the removal, since a removed node has no siblings to continue from.
        pugi::xml_node prev = c.previous_sibling();
        if (c.type() == pugi::node_element) {
            RemoveEmpty(c);
            // Tested after the recursion, so an element whose children have all been removed goes
            // too. The node passed in first, the document root, stays even when empty.
            if (!c.first_child() && !c.first_attribute()) node.remove_child(c);
        }
        c = prev;
    }
}

}  // namespace

// A parameter reference ":" name, where a dotted name takes the quoted form.
std::string RewriteXmlParameters(const std::string& sql) {
    // ":Q.ID" becomes :"Q.ID", so that the dotted name is read as one parameter name, while
    // ":ANYO" stays as it is. A colon inside quotes is not taken for a parameter.
    std::string out;
    bool inDouble = false, inSingle = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // A doubled quote inside a quoted text switches the state twice and so leaves it
        // unchanged.
        if (c == '"' && !inSingle) inDouble = !inDouble;
        if (c == '\'' && !inDouble) inSingle = !inSingle;
        // A colon followed by a double quote is already in the quoted form and is copied, which
        // makes a second rewrite harmless.
        if (c != ':' || inDouble || inSingle || (i + 1 < sql.size() && sql[i + 1] == '"')) {
            out += c;
            continue;
        }
        size_t j = i + 1;
        while (j < sql.size() &&
               (std::isalnum(static_cast<unsigned char>(sql[j])) != 0 || sql[j] == '_' || sql[j] == '.') &&
               static_cast<unsigned char>(sql[j]) < 128)
            ++j;
        const std::string name = sql.substr(i + 1, j - i - 1);
        out += name.find('.') != std::string::npos ? ":\"" + name + "\"" : ":" + name;
        // Stands on the last character of the name; the loop's increment moves past it. A colon
        // without a name is copied alone.
        i = j - 1;
    }
    return out;
}

int ExportToXML(TIBTransaction* Transaction, const std::string& Template, TStream& Output,
                const TXmlMessageEvent& Event, std::string& Messages, const std::vector<Variant>& Values,
                const TStringList* Names, TXmlExportErrors* Errors) {
    // Keeps the later lookup by name index within Values.
    if (Names != nullptr && static_cast<int>(Values.size()) != Names->Count())
        throw Exception("Error en los parametros paramNames y/o paramValues");
    if (Transaction == nullptr || Transaction->DefaultDatabase() == nullptr)
        throw Exception("No se ha definido la transacción o su base de datos por defecto.");
    pugi::xml_document tmpl;
    const pugi::xml_parse_result parsed =
        tmpl.load_buffer(Template.data(), Template.size(), pugi::parse_default, pugi::encoding_utf8);
    // A template without a root element is let through here, so that the check below reports it
    // with its own message.
    if (!parsed && parsed.status != pugi::status_no_document_element)
        throw Exception(
            fmt::format("Error al leer el formato xml: {} (posición {})", parsed.description(), parsed.offset));
    pugi::xml_node srcRoot = tmpl.document_element();
    if (!srcRoot) throw Exception("Error al leer el formato xml (no root node)");

    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version").set_value("1.0");
    decl.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = doc.append_child(pugi::node_element);
    // The output root takes the template root's name; its text, attributes and children come from
    // the walk.
    root.set_name(srcRoot.name());

    TExporter exporter(Transaction, Values, Names, Event, Messages, Errors);
    const int count = exporter.ExportElement(srcRoot, nullptr, root);
    // Runs after the count is taken, so a row whose element is pruned as empty still counts.
    RemoveEmpty(root);

    TStringWriter writer;
    doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
    // Output is written here in one go, so an exception raised earlier leaves the stream
    // untouched.
    Output.WriteBuffer(writer.Data.data(), static_cast<int64_t>(writer.Data.size()));
    return count;
}
