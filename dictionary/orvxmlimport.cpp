/*
 * Imports an XML document into Firebird tables, guided by a second XML document, the schema,
 * stored in XML_ESQUEMA. ImportFromXML parses the data, picks the schema, sets up a transaction
 * scope or savepoint and hands both trees to TImporter. Its Import method walks the schema
 * recursively beside the data: attributes starting with _ORVSQL hold statements, and bracketed
 * values elsewhere name the statement parameter that takes the data. A pass with tipo 0 fills
 * parameters from an element and its descendants; a pass with tipo 1 prepares and executes.
 * Registered statements are shared by all levels, so inner rows can use outer values.
 */
#include <pugixml.hpp>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dbservices/ibfbtable.h"
#include "dictionary/orvxml.h"
#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/transactionscope.h"
#include "foundation/codepage.h"
#include "foundation/orvutilsbase.h"
#include "foundation/scopeexit.h"
#include "foundation/sysutils.h"
#include "foundation/trace.h"

namespace {

// ASCII letters match in either case, other bytes must be identical. The loop ends with the
// shorter string, so the final comparison is what separates "ab" from "abc": the terminator meets
// 'c' and the result is false.
bool SameAscii(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return *a == *b;
}

// Works on bytes from a to z alone, so multi-byte UTF-8 characters pass unchanged and the result
// does not depend on a locale.
std::string UpperAscii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Names with this prefix are instructions of the schema rather than mappings. Just the first four
// characters count, in any case, and a shorter name simply does not match.
bool IsControlName(const char* name) { return UpperAscii(std::string(name).substr(0, 4)) == "_ORV"; }

// An element's text: its text and CDATA children, trimmed.
std::string ElementText(const pugi::xml_node& node) {
    // Text inside nested elements is not included; Import reads it when it reaches those elements.
    std::string text;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text += c.value();
    return Trim(text);
}

// Where the first byte sequence that is not UTF-8 begins; npos when there is none.
size_t InvalidUtf8At(const std::string& text) {
    if (IsValidUtf8(text)) return std::string::npos;
    // Reached once the whole text has failed the check, to find the byte offset for the error
    // message. For "a" followed by a bad byte, i moves from 0 to 1 and 1 is returned.
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8SequenceLength(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string::npos;
}

// Files come from anyone who mails the box: read as UTF-8 whatever the
// declaration says (bytes that are not UTF-8 fail the file as a parse error
// does), without DTD, and with no entities beyond the predefined ones and
// character references.
void ParseXml(pugi::xml_document& doc, const std::string& text, const std::string& prefix) {
    // pugixml does not reject malformed UTF-8 by itself, so the bytes are checked before it sees
    // them.
    const size_t invalid = InvalidUtf8At(text);
    if (invalid != std::string::npos)
        throw Exception(fmt::format("{}secuencia UTF-8 no válida (posición {})", prefix, invalid));
    // parse_default drops a DOCTYPE silently; parse_doctype keeps it as a node, which the loop
    // below needs in order to refuse the document. Naming the encoding turns off pugixml's
    // detection.
    const pugi::xml_parse_result r =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!r) throw Exception(fmt::format("{}{} (posición {})", prefix, r.description(), r.offset));
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype)
            throw Exception(fmt::format("{}no se admite DTD (posición {})", prefix, n.offset_debug()));
}

// The target of a mapping: the text between the first "[" and the first "]".
bool MappingTarget(const std::string& x, std::string& target) {
    // At least one character must stand between the brackets: in "[AB]" open is 0 and close is 3,
    // giving "AB", while "[]" has close 1, less than 0 + 2, and is no mapping. Callers rely on
    // this when they read target[0].
    const size_t open = x.find('['), close = x.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return false;
    target = x.substr(open + 1, close - open - 1);
    return true;
}

// Shared by all imports in the process, so that concurrent or repeated runs draw different
// savepoint names.
std::atomic<int> savepointNumber{0};

// Holds the state of one import. It keeps references to the event, the messages and the values,
// which must therefore outlive it, and DataRoot has to be set before the first Import call.
class TImporter {
public:
    TImporter(TIBTransaction* tr, const TXmlMessageEvent& event, std::string& messages,
              const std::vector<Variant>& values, const TStringList* names)
        : tr_(tr), db_(tr->DefaultDatabase()), event_(event), messages_(messages), values_(values), names_(names) {
        // The per-element trace lines are composed only when they are written.
        tracing_ = TraceWanted(tlTrace);
    }

    // Here s is the schema element and d the data element whose children are matched against it,
    // null at the root. With tipo 1 statements are prepared and executed, with 0 parameters are
    // just filled. On return notes lists outer statements that are reused further down.
    void Import(int level, const pugi::xml_node& s, const pugi::xml_node* d, int tipo, std::string& notes);
    pugi::xml_node DataRoot;

private:
    // A prepared statement with the metadata of the table or procedure it writes to. Kinds and
    // Generators are indexed like the parameters; a Generators entry stays null unless its kind is
    // 3.
    struct TStatement {
        std::string Name;
        std::unique_ptr<TIBSQL> Sql;
        std::unique_ptr<TIBFBTable> Meta;
        std::string ObjectName;
        std::string Text;
        // Per parameter: 0 column, 1 dotted, 2 run variable, 3 generator.
        std::vector<int> Kinds;
        std::vector<std::unique_ptr<TIBSQL>> Generators;  // per parameter, for kind 3
    };

    // Searches from the innermost level outwards. Import prepares a statement after this search
    // found nothing, so a name is registered at most once at a time.
    TStatement* Find(const std::string& name) {
        for (auto it = registered_.rbegin(); it != registered_.rend(); ++it)
            if (SameText((*it)->Name, name)) return it->get();
        return nullptr;
    }
    // Without a name list no parameter can be a run variable.
    int VariableIndex(const std::string& name) const { return names_ != nullptr ? names_->IndexOf(name) : -1; }
    // A null result carries meaning for the callers: Prepare then tries the name as a generator,
    // and AssignParamFromText passes the text on without conversion.
    TIBFBField* Column(const TStatement& st, const std::string& name) const {
        return st.Meta->Kind == 2 ? st.Meta->ParamByName(name) : st.Meta->FieldByName(name);
    }
    std::unique_ptr<TStatement> Prepare(const std::string& name, const std::string& q);
    void CopyDotted(TStatement& st);
    void Execute(TStatement& st);
    void AssignParamFromText(const std::string& x, const std::string& v);
    bool ResolveTarget(const std::string& target, TStatement*& st, TIBXSQLVAR*& param, std::string& paramName);
    void ResetMapped(const pugi::xml_node& s, bool top);
    bool GeneratorExists(const std::string& name);

    TIBTransaction* tr_;
    TIBDatabase* db_;
    const TXmlMessageEvent& event_;
    std::string& messages_;
    const std::vector<Variant>& values_;
    const TStringList* names_;
    // Used as a stack that follows the recursion. The elements are pointers so that a TStatement*
    // held by an outer level stays valid when an inner level adds its own statement and the vector
    // reallocates.
    std::vector<std::unique_ptr<TStatement>> registered_;
    std::unique_ptr<TIBSQL> genCheck_;
    bool tracing_ = false;
};

bool TImporter::GeneratorExists(const std::string& name) {
    // The query is built on first use and kept for later names; closing it after each lookup lets
    // it run again.
    if (!genCheck_) {
        genCheck_ = std::make_unique<TIBSQL>();
        genCheck_->SetDatabase(db_);
        genCheck_->SetTransaction(tr_);
        genCheck_->SetSQLText("select 1 from RDB$GENERATORS where RDB$GENERATOR_NAME = :nombreGen ");
    }
    genCheck_->Params()[0].SetAsString(name);
    genCheck_->ExecQuery();
    const bool found = !genCheck_->Eof();
    genCheck_->Close();
    return found;
}

// Builds a statement ready for Execute: finds the target object in the SQL text, loads its
// metadata and decides for each parameter where its value comes from. It does not register the
// result; Import does that, so a statement cannot name itself as a source here.
std::unique_ptr<TImporter::TStatement> TImporter::Prepare(const std::string& name, const std::string& q0) {
    const std::string q = RewriteXmlParameters(q0);
    if (q != q0) Trace(tlTrace, "La instrucción sql ha cambiado de \r\n" + q0 + "\r\na\r\n" + q);
    std::vector<std::string> words;
    std::string w;
    // The added blank flushes the last word. Parentheses and commas separate too, so "insert into
    // T(A)" gives INSERT, INTO, T, A and the object is words[2]. In "update or insert into T" it
    // is words[4]. Any other form of statement is refused, because its target could not be
    // determined.
    for (char c : q + " ") {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '=' || c == ',' || c == '(' ||
            c == ')') {
            if (!w.empty()) words.push_back(UpperAscii(w));
            w.clear();
        } else {
            w += c;
        }
    }
    std::string object;
    if (words.size() >= 3 &&
        ((words[0] == "EXECUTE" && words[1] == "PROCEDURE") || (words[0] == "INSERT" && words[1] == "INTO")))
        object = words[2];
    else if (words.size() >= 5 && words[0] == "UPDATE" && words[2] == "INSERT")
        object = words[4];
    else
        throw Exception("No se puede averiguar el nombre de la tabla en: " + q);
    if (tracing_) Trace(tlTrace, "Nombre de la tabla: " + object);

    auto st = std::make_unique<TStatement>();
    st->Name = name;
    st->ObjectName = object;
    st->Text = q;
    st->Meta = std::make_unique<TIBFBTable>(db_, object);
    st->Sql = std::make_unique<TIBSQL>();
    st->Sql->SetDatabase(db_);
    st->Sql->SetTransaction(tr_);
    st->Sql->SetSQLText(q);
    st->Sql->Prepare();
    TIBXSQLDA& params = st->Sql->Params();
    st->Kinds.assign(static_cast<size_t>(params.Count()), 0);
    st->Generators.resize(static_cast<size_t>(params.Count()));
    // The sources are tried in a fixed order: dotted name, run variable, column, generator. A run
    // variable therefore wins over a column of the same name, and the catalogue is asked about
    // generators last.
    for (int i = 0; i < params.Count(); ++i) {
        TIBXSQLVAR& p = params[i];
        p.SetIsNull(true);
        const std::string& pname = p.Name();
        const size_t dot = pname.find('.');
        if (dot != std::string::npos) {
            if (tracing_) Trace(tlTrace, "Asignar el parámetro " + pname + " desde una instrucción superior.");
            const std::string sName = pname.substr(0, dot), parName = pname.substr(dot + 1);
            // The source must be registered already, which means it belongs to an enclosing schema
            // level. Checking the statement and its parameter here lets CopyDotted use them later
            // without testing the parameter again.
            TStatement* from = Find(sName);
            if (from == nullptr) throw Exception("No existe el query con el nombre " + sName + " usado en '" + q + "'");
            if (from->Sql->Params().GetXSQLVARByName(parName) == nullptr)
                throw Exception("No existe el parametro " + parName + " en el query " + sName + " referenciado en '" +
                                q + "'");
            st->Kinds[static_cast<size_t>(i)] = 1;
        } else if (const int vi = VariableIndex(pname); vi >= 0) {
            if (tracing_) Trace(tlTrace, "Poner el parámetro externo " + pname + ".");
            // Set once, at preparation. ResetMapped leaves this kind alone, so the value carries
            // over from one data element to the next.
            const Variant& v = values_[static_cast<size_t>(vi)];
            if (v.IsClear())
                p.SetIsNull(true);
            else
                p.SetAsVariant(v);
            st->Kinds[static_cast<size_t>(i)] = 2;
        } else if (Column(*st, pname) != nullptr) {
            st->Kinds[static_cast<size_t>(i)] = 0;
        } else {
            if (!GeneratorExists(pname))
                throw Exception("No existe ninguna fuente para asignar un valor al parametro " + pname +
                                " de la instrucción '" + q + "'");
            st->Kinds[static_cast<size_t>(i)] = 3;
            // The name is a generator the catalogue just named; quoted as such.
            std::string quoted;
            // A double quote inside the name is doubled, as SQL requires within a quoted
            // identifier: A"B becomes A""B.
            for (char c : pname) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            auto gen = std::make_unique<TIBSQL>();
            gen->SetDatabase(db_);
            gen->SetTransaction(tr_);
            gen->SetSQLText("select gen_id(\"" + quoted + "\", 1) from RDB$DATABASE ");
            st->Generators[static_cast<size_t>(i)] = std::move(gen);
        }
    }
    // Gives the dotted parameters a first value; Execute copies them again because the outer
    // statement may have moved to another row by then.
    CopyDotted(*st);
    return st;
}

// Dotted parameters take the current values of the statements they name,
// so that each child row carries its own parent's values.
void TImporter::CopyDotted(TStatement& st) {
    TIBXSQLDA& params = st.Sql->Params();
    for (int i = 0; i < params.Count(); ++i) {
        if (st.Kinds[static_cast<size_t>(i)] != 1) continue;
        const std::string& pname = params[i].Name();
        const size_t dot = pname.find('.');
        // The name is looked up afresh on each copy instead of keeping a pointer to the source.
        // The test against st stops a statement from feeding itself.
        TStatement* from = Find(pname.substr(0, dot));
        if (from == nullptr || from == &st)
            throw Exception("No existe el query con el nombre " + pname.substr(0, dot) + " usado en '" + st.Text + "'");
        TIBXSQLVAR* src = from->Sql->Params().GetXSQLVARByName(pname.substr(dot + 1));
        // Null is carried over explicitly, so an outer null reaches the inner row and replaces a
        // value left from an earlier one.
        if (src->IsNull())
            params[i].SetIsNull(true);
        else
            params[i].SetAsVariant(src->GetAsVariant());
    }
}

// Completes the parameters that do not come from the XML, then runs the statement. Column values
// must have been assigned before the call.
void TImporter::Execute(TStatement& st) {
    TIBXSQLDA& params = st.Sql->Params();
    CopyDotted(st);
    for (int i = 0; i < params.Count(); ++i) {
        if (st.Kinds[static_cast<size_t>(i)] != 3) continue;
        if (tracing_) Trace(tlTrace, "Poner el generador " + params[i].Name() + ".");
        TIBSQL& gen = *st.Generators[static_cast<size_t>(i)];
        // The generator advances by one for each execution, and the number is stored in the
        // parameter itself. Child statements can then take it through a dotted name, for instance
        // as the key of their parent row.
        gen.ExecQuery();
        const int64_t value = gen.Fields(0).GetAsInt64();  // 64-bit generators
        gen.Close();
        params[i].SetAsInt64(value);
    }
    if (tracing_) Trace(tlTrace, "Se ejecuta la instrucción\r\n" + st.Text);
    st.Sql->ExecQuery();
    st.Sql->Close();
}

// Splits a target such as "+Q.FECHA" into statement Q and parameter FECHA; the plus sign is left
// for the caller to interpret. Without a dot the most recently registered statement is meant. The
// outputs are filled even on failure, so the caller can tell a missing statement (st null) from a
// missing parameter (param null).
bool TImporter::ResolveTarget(const std::string& target0, TStatement*& st, TIBXSQLVAR*& param, std::string& paramName) {
    std::string target = target0;
    if (!target.empty() && target[0] == '+') target.erase(0, 1);
    const size_t dot = target.find('.');
    std::string sName = dot == std::string::npos ? std::string() : target.substr(0, dot);
    paramName = dot == std::string::npos ? target : target.substr(dot + 1);
    st = sName.empty() ? (registered_.empty() ? nullptr : registered_.back().get()) : Find(sName);
    param = st != nullptr ? st->Sql->Params().GetXSQLVARByName(paramName) : nullptr;
    return st != nullptr && param != nullptr;
}

// Converts the text v to the type of the column behind the target in x. Schema text without a
// bracketed target is no mapping and is ignored, while a target that cannot be resolved stops the
// import.
void TImporter::AssignParamFromText(const std::string& x, const std::string& v) {
    std::string target;
    if (!MappingTarget(x, target)) return;
    const bool combine = target[0] == '+';
    TStatement* st;
    TIBXSQLVAR* p;
    std::string paramName;
    ResolveTarget(target, st, p, paramName);
    if (st == nullptr) throw Exception("No existe ningún query para el parámetro " + x);
    if (p == nullptr) throw Exception("No existe el parámetro " + paramName + " en la instrucción " + st->Name);
    TIBFBField* col = Column(*st, paramName);
    // A parameter need not match a column, as with generators or run variables. This case is
    // reported as a message and the text is assigned as it stands.
    if (col == nullptr) {
        AddMessage(event_, messages_, 1,
                   "No existe el campo " + paramName + " referenciado en " + x + " en la tabla " + st->ObjectName, "");
        p->SetAsString(v);
        return;
    }
    const TFieldType type = col->GetFieldType();
    if (tracing_)
        Trace(tlTrace, std::string("Asignar el parámetro ") + paramName + " de tipo ft" + FieldTypeName(type) + ".");
    switch (type) {
        case ftString:
        case ftBytes:
        case ftVarBytes:
        case ftFixedChar:
        case ftWideString:
        case ftFixedWideChar:
        case ftWideMemo: {
            // Lengths are compared in characters, not bytes: with size 3, "años" has length 4 and
            // is cut to "año", although its UTF-8 form has 5 bytes. A size of 0 or less means no
            // limit is applied.
            const int size = col->CharacterLength();
            const size_t length = Utf8Length(v);
            if (size > 0 && length > static_cast<size_t>(size)) {
                Trace(tlWarning, fmt::format("El valor para el parametro {} es demasiado largo ({}). Se corta a {} "
                                             "caracteres.",
                                             paramName, length, size));
                Trace(tlWarning, "Valor que es demasiado largo: '" + v + "'");
                p->SetAsString(Utf8TruncateChars(v, static_cast<size_t>(size)));
            } else {
                p->SetAsString(v);
            }
            break;
        }
        case ftSmallint:
        case ftInteger:
        case ftWord:
        case ftBoolean:
            p->SetAsLong(StrToInt(v));
            break;
        // BIGINT columns take 64-bit decimal integers.
        case ftLargeint:
            p->SetAsInt64(StrToInt64(v));
            break;
        case ftFloat:
        case ftCurrency:
        case ftBCD:
        case ftFMTBcd: {
            // XML data writes a point, but StrToFloat expects the configured separator. Where that
            // is a comma, "12.5" becomes "12,5" before conversion.
            std::string t = v;
            for (char& c : t)
                if (c == '.') c = FormatSettings().DecimalSeparator;
            p->SetAsDouble(StrToFloat(t));
            break;
        }
        case ftDate:
        case ftTime:
        case ftDateTime:
        case ftTimeStamp: {
            TDateTime value = ParseDateLoose(v);
            // A plus sign in the target merges a date and a time that arrive separately. The whole
            // part of a TDateTime is the day and the fraction is the time: old 45000.0 with new
            // 0.5 gives 45000.5, and old 0.5 with new 45000.0 gives the same. A new value holding
            // both parts replaces the old one. The null test matters because the first of the two
            // parts has nothing to merge with.
            if (combine && !p->IsNull()) {
                const TDateTime old = p->GetAsDateTime();
                const double datePart = std::floor(value), timePart = value - datePart;
                // The tolerance keeps floating-point residue from counting as a time of day.
                const bool hasTime = std::fabs(timePart) > 1e-9, hasDate = datePart != 0;
                if (hasDate && !hasTime)
                    value = datePart + (old - std::floor(old));
                else if (!hasDate)
                    value = std::floor(old) + timePart;
            }
            p->SetAsDateTime(value);
            break;
        }
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo:
            p->SetAsString(v);
            break;
        default:
            throw Exception("No se puede convertir el tipo");
    }
}

// Each data element starts from null in every column parameter mapped by
// its schema element or by those below it that have no statement of their own.
void TImporter::ResetMapped(const pugi::xml_node& s, bool top) {
    if (IsControlName(s.name())) return;
    if (!top)
        for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
            if (UpperAscii(a.name()).rfind("_ORVSQL", 0) == 0) return;
    auto reset = [this](const std::string& x) {
        std::string target;
        if (!MappingTarget(x, target)) return;
        TStatement* st;
        TIBXSQLVAR* p;
        std::string paramName;
        // An unresolved target is passed over here; AssignParamFromText raises the error when
        // there is data to assign.
        if (!ResolveTarget(target, st, p, paramName)) return;
        const int i = st->Sql->Params().IndexOfName(p->Name());
        // Run variables, dotted values and generators have other sources and must survive the
        // reset.
        if (i >= 0 && st->Kinds[static_cast<size_t>(i)] == 0) p->SetIsNull(true);
    };
    for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
        if (!IsControlName(a.name())) reset(a.value());
    reset(ElementText(s));
    for (pugi::xml_node c = s.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element) ResetMapped(c, false);
}

// Handles one schema element against all data elements that match it, then recurses into the
// schema children with each of those data elements as the new parent.
void TImporter::Import(int level, const pugi::xml_node& s, const pugi::xml_node* d, int tipo, std::string& notes) {
    notes.clear();
    if (tracing_)
        Trace(tlTrace,
              fmt::format("ImportNodeFromXML({}, TXmlNode({}={}), {}, {})", level, s.name(), ElementText(s),
                          d != nullptr ? fmt::format("TXmlNode({}={})", d->name(), ElementText(*d)) : "nil", tipo));
    if (s.type() != pugi::node_element || IsControlName(s.name())) return;

    std::string name, q;
    // The first attribute with the prefix decides; its full name, in capitals, identifies the
    // statement and its value is the SQL text.
    for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute())
        if (UpperAscii(a.name()).rfind("_ORVSQL", 0) == 0) {
            name = UpperAscii(a.name());
            q = a.value();
            break;
        }
    TStatement* st = nullptr;
    bool prepared = false;
    if (!name.empty()) {
        // A name that is already registered means that this element continues an outer statement.
        // In the fill pass this is merely noted for the levels above; in the execute pass the same
        // object is used, with the outer values still in its parameters. An empty SQL text under
        // an unknown name registers nothing and leaves st null.
        TStatement* known = Find(name);
        if (known != nullptr && tipo == 0) {
            if (tracing_)
                Trace(tlTrace, "Notificar a los niveles superiores de que se reusa en este nodo el sql " + name + ".");
            // The semicolons on both sides keep a search for ";A;" from matching inside ";AB;".
            notes = ";" + name + ";";
        } else if (known != nullptr) {
            if (tracing_) Trace(tlTrace, "Se sigue con el insert de un nivel superior.");
            st = known;
        } else if (tipo == 1 && !Trim(q).empty()) {
            registered_.push_back(Prepare(name, q));
            st = registered_.back().get();
            prepared = true;
        }
    }
    // The level that prepared the statement ends it.
    TScopeExit unregister([this, prepared, st] {
        if (!prepared) return;
        for (auto it = registered_.begin(); it != registered_.end(); ++it)
            if (it->get() == st) {
                registered_.erase(it);
                break;
            }
    });
    // The fill pass stops at elements with a statement of their own, since their values belong to
    // the execute pass.
    if (tipo == 0 && !name.empty()) {
        if (tracing_) Trace(tlTrace, "tipoImport = 0 y sqlName <> '': SALIR");
        return;
    }

    // Names are compared without regard to ASCII case. With no match the list stays empty and
    // nothing below is filled or executed; this also holds for a root whose name differs from the
    // schema's.
    std::vector<pugi::xml_node> elements;
    if (d != nullptr) {
        for (pugi::xml_node c = d->first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && SameAscii(c.name(), s.name())) elements.push_back(c);
    } else if (DataRoot && SameAscii(DataRoot.name(), s.name())) {
        elements.push_back(DataRoot);
    }

    // In the execute pass an element without a statement is not filled here, because the enclosing
    // statement's fill pass has covered its mappings already. It just leads on to the children in
    // the last loop.
    const bool fill = tipo == 0 || !name.empty();
    if (fill) {
        if (tracing_) Trace(tlTrace, std::string("Recorrer los nodos de destino con el nombre '") + s.name() + "'.");
        std::string collected;
        for (const pugi::xml_node& e : elements) {
            if (tracing_)
                Trace(tlTrace,
                      "Llenar los parámetros de los sql con los valores de los atributos y con el contenido del nodo "
                      "actual.");
            // Has to come before the assignments, which would otherwise be wiped.
            if (tipo == 1 && st != nullptr) ResetMapped(s, true);
            // The schema decides what is read: data attributes it does not mention are ignored,
            // and those missing from the data keep the null from the reset.
            for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute()) {
                if (IsControlName(a.name())) continue;
                for (pugi::xml_attribute ea = e.first_attribute(); ea; ea = ea.next_attribute())
                    if (SameAscii(ea.name(), a.name())) {
                        AssignParamFromText(a.value(), ea.value());
                        break;
                    }
            }
            AssignParamFromText(ElementText(s), ElementText(e));
            if (tracing_) Trace(tlTrace, "Recorrer los sub-nodos del sourceNode usando el tipo 0.");
            collected.clear();
            for (pugi::xml_node c = s.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element) continue;
                std::string childNotes;
                // Descendants without a statement contribute their values before this level
                // executes, so one row can draw on several nested elements.
                Import(level + 1, c, &e, 0, childNotes);
                collected += childNotes;
            }
            if (tipo == 1 && !name.empty()) {
                // When a lower element reuses this statement, execution is left to it. If a parent
                // and its child both carry _ORVSQL1 and the data holds one parent with three
                // children, the parent runs nothing and the child level runs three times, each
                // time with the parent's values plus its own.
                if (collected.find(";" + name + ";") != std::string::npos) {
                    if (tracing_) Trace(tlTrace, "Se ejecuta el sql actual (" + name + ") en un nivel más abajo.");
                } else if (st != nullptr) {
                    Execute(*st);
                }
                // The children run right after their own parent's execution.
                for (pugi::xml_node c = s.first_child(); c; c = c.next_sibling()) {
                    if (c.type() != pugi::node_element) continue;
                    std::string ignored;
                    Import(level + 1, c, &e, 1, ignored);
                }
            }
        }
        if (tipo == 0) notes += collected;
    }
    if (tipo == 1 && name.empty()) {
        // Passing e keeps the descent tied to one data element, so statements further down see the
        // children of that element and not those of its siblings.
        for (const pugi::xml_node& e : elements)
            for (pugi::xml_node c = s.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element) continue;
                std::string ignored;
                Import(level + 1, c, &e, 1, ignored);
            }
    }
}

}  // namespace

// Values are matched to Names by position. Without Names the values are not used. A failure at any
// step leaves by exception, and the guards below undo the database work.
void ImportFromXML(TIBTransaction* Transaction, const std::string& SchemaCode, TStream& Data,
                   const TXmlMessageEvent& Event, std::string& Messages, const std::vector<Variant>& Values,
                   const TStringList* Names) {
    if (Names != nullptr && static_cast<int>(Values.size()) != Names->Count())
        throw Exception("Error en los parametros paramNames y/o paramValues");
    if (Transaction == nullptr || Transaction->DefaultDatabase() == nullptr)
        throw Exception("No está asignada la transacción o su base de datos");

    pugi::xml_document data, schema;
    // The stream is read from its start, wherever the caller left it.
    Data.SetPosition(0);
    ParseXml(data, Data.ReadRemaining(), "Error al leer el fichero xml: ");
    const pugi::xml_node dataRoot = data.document_element();
    const std::string rootName = UpperAscii(dataRoot.name());

    // Covers the case where the import starts the transaction itself: commit at the end, rollback
    // on failure.
    TTransactionScope scope(Transaction, TScopeEnd::Commit, TScopeEnd::Rollback);
    TIBDatabase* db = Transaction->DefaultDatabase();
    auto run = [&](const std::string& sql) {
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(Transaction);
        q.SetSQLText(sql);
        q.ExecQuery();
        q.Close();
    };
    // A caller's transaction goes back to where the import began if it fails.
    std::string savepoint;
    if (!scope.Started()) {
        savepoint = fmt::format("ORV_IMPORT_XML_{}", ++savepointNumber);
        run("savepoint " + savepoint);
    }
    // Declared after scope and so destroyed before it: on an exception the rollback to the
    // savepoint runs while the transaction is still in the scope's hands. With an empty name it
    // does nothing.
    TScopeExit undo([&] {
        if (!savepoint.empty()) run("rollback to savepoint " + savepoint);
    });

    std::string code = SchemaCode;
    {
        TIBSQL q;
        q.SetDatabase(db);
        q.SetTransaction(Transaction);
        // Without a code, the stored import schemas are tried until one has a root element named
        // like the data's root. Since schema is filled in place, the loop must stop at the match
        // or the next row would overwrite it.
        if (SchemaCode.empty()) {
            q.SetSQLText("select CODIGO, ESQUEMA_IMP from XML_ESQUEMA where ESQUEMA_IMP is not null ");
            q.ExecQuery();
            bool found = false;
            for (; !q.Eof() && !found; q.Next()) {
                const std::string rowCode = q.Fields(0).GetAsString();
                try {
                    schema.reset();
                    ParseXml(schema, q.Fields(1).GetAsString(), "");
                } catch (const Exception& e) {
                    // One unreadable schema is logged and skipped, so it does not block the search
                    // among the others.
                    Trace(tlError, "No se puede leer el esquema xml " + rowCode + ": " + e.what());
                    continue;
                }
                if (UpperAscii(schema.document_element().name()) == rootName) {
                    code = rowCode;
                    found = true;
                }
            }
            q.Close();
            if (!found) throw Exception("No se encuentra ningún esquema para el fichero xml");
        } else {
            // Such a code is answered as unknown before a query is sent.
            if (Utf8Length(SchemaCode) > 10) throw Exception("No existe el esquema " + SchemaCode);
            q.SetSQLText("select ESQUEMA_IMP from XML_ESQUEMA where CODIGO = :CODIGO and ESQUEMA_IMP is not null ");
            q.Params()[0].SetAsString(SchemaCode);
            q.ExecQuery();
            if (q.Eof()) throw Exception("No existe el esquema " + SchemaCode);
            const std::string text = q.Fields(0).GetAsString();
            q.Close();
            // Here the caller asked for this very schema, so a parse error ends the import instead
            // of being skipped.
            try {
                ParseXml(schema, text, "");
            } catch (const Exception& e) {
                throw Exception("No se puede leer el esquema xml " + SchemaCode + ": " + e.what());
            }
        }
    }
    Trace(tlInfo, "Se usa el esquema " + code + " para la importación XML.");

    TImporter importer(Transaction, Event, Messages, Values, Names);
    importer.DataRoot = dataRoot;
    std::string notes;
    // Starts at the schema root in the execute pass; the null data element makes Import use
    // DataRoot.
    importer.Import(0, schema.document_element(), nullptr, 1, notes);

    if (!savepoint.empty()) {
        // With "only", Firebird releases this savepoint and leaves later ones alone. The guard is
        // disarmed afterwards, so a failing release still leads to the rollback.
        run("release savepoint " + savepoint + " only");
        undo.Release();
    }
    scope.Commit();
}
