// The band engine's values: names, fields, system variables, object
// properties, aggregates, functions and script assignments.
#include "report/lrengine.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "report/lrengineimpl.h"
#include "report/lrformat.h"

using namespace lrengineimpl;

std::vector<std::unique_ptr<TfrFunctionLibrary>>& frFunctionLibraries();

namespace {

// The GLib functions need valid UTF-8, so other bytes go through the plain conversion. The result
// may have a different byte length from the input, and GLib's buffer must be freed here.
std::string Utf8Case(const std::string& s, bool upper) {
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return upper ? UpperCase(s) : LowerCase(s);
    gchar* c = upper ? g_utf8_strup(s.data(), static_cast<gssize>(s.size()))
                     : g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string r = c ? c : "";
    g_free(c);
    return r;
}

void Accumulate(TfrAggregate& a, double x) {
    a.Sum += x;
    // Any marks the first value: without it, a series of 5 and 7 would keep the initial minimum
    // instead of 5.
    a.Min = a.Any ? std::min(a.Min, x) : x;
    a.Max = a.Any ? std::max(a.Max, x) : x;
    a.Any = true;
    ++a.Count;
}

// Mask placeholders of a Delphi edit mask take the next character of the text.
std::string FormatMaskText(const std::string& maskIn, const std::string& text) {
    std::string mask = maskIn;
    char blank = ' ';
    size_t sc = mask.find(';');
    if (sc != std::string::npos) {
        size_t sc2 = mask.find(';', sc + 1);
        // The part after the second semicolon names the filler for missing characters. Mask
        // "00.00;1;_" with text "123" gives "12.3_".
        if (sc2 != std::string::npos && sc2 + 1 < mask.size()) blank = mask[sc2 + 1];
        mask = mask.substr(0, sc);
    }
    std::string out;
    size_t t = 0;
    for (size_t i = 0; i < mask.size(); ++i) {
        char m = mask[i];
        // A backslash makes the next mask character literal, so it takes nothing from the text.
        if (m == '\\' && i + 1 < mask.size()) {
            out += mask[++i];
            continue;
        }
        if (std::string_view("09#LlAaCc").find(m) != std::string_view::npos) {
            out += t < text.size() ? text[t++] : blank;
        } else if (m == '<' || m == '>' || m == '!') {
            continue;
        } else {
            out += m;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

Variant TfrEngine::Calc(const std::string& expr) {
    // The library list is shared, so each library is pointed at this engine's parser before an
    // expression can call it.
    for (auto& lib : frFunctionLibraries()) lib->parser_ = &parser_;
    return parser_.Calc(expr);
}

// Decides which data set an unqualified field name means. Headers and footers of a detail level
// use the first data set of that level; other bands fall back to the master's and then to the
// report's own.
TfrDataset* TfrEngine::DefaultDataset() const {
    TfrBand* b = curBand_;
    if (b) {
        switch (b->Type) {
            case btDetailHeader:
            case btDetailData:
            case btDetailFooter:
                for (TfrBand* d : byType_[btDetailData])
                    if (d->DS) return d->DS;
                break;
            case btSubDetailHeader:
            case btSubDetailData:
            case btSubDetailFooter:
                for (TfrBand* d : byType_[btSubDetailData])
                    if (d->DS) return d->DS;
                break;
            default:
                break;
        }
        if (b->IsDataKind() && b->DS) return b->DS;
    }
    for (TfrBand* d : byType_[btMasterData])
        if (d->DS) return d->DS;
    return r_.Dataset;
}

// Returns false for anything that is not a readable field instead of throwing, so GetValue can go
// on to its next source. The optional outputs are written on success only.
bool TfrEngine::LookupField(const std::string& nameIn, Variant& value, TfrDataset** dsOut, std::string* fieldOut) {
    std::string name = Trim(nameIn);
    if (name.empty()) return false;
    // The last "." outside double quotes separates the data set from the field.
    size_t dot = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '"') quoted = !quoted;
        if (!quoted && name[i] == '.') dot = i;
        // A blank, bracket or operator outside quotes marks an expression, which is left to the
        // parser.
        if (!quoted && (name[i] == ' ' || name[i] == '(' || name[i] == '[' || name[i] == '+' || name[i] == '*'))
            return false;
    }
    if (quoted) return false;
    std::string dsName, field;
    if (dot != std::string::npos) {
        dsName = name.substr(0, dot);
        field = name.substr(dot + 1);
        // Only the last part of the owner counts: in Form1.Orders."Unit price" the data set is
        // Orders and the field is Unit price.
        size_t d2 = dsName.rfind('.');
        if (d2 != std::string::npos) dsName = dsName.substr(d2 + 1);
        dsName = AnsiDequotedStr(dsName, '"');
    } else {
        field = name;
    }
    field = AnsiDequotedStr(field, '"');
    if (field.empty()) return false;
    TfrDataset* ds = dot != std::string::npos ? r_.FindDataset(dsName) : DefaultDataset();
    if (!ds) return false;
    if (!ds->GetFieldValue(field, value)) return false;
    if (dsOut) *dsOut = ds;
    if (fieldOut) *fieldOut = field;
    return true;
}

// Expects the name in upper case. Returns false for unknown names and leaves value untouched.
bool TfrEngine::SystemVariable(const std::string& u, Variant& value) {
    TfrBand* lineBand = curDataBand_;
    if (u == "PAGE#") {
        value = pageNo_;
    } else if (u == "TOTALPAGES") {
        value = totalPages_;
    } else if (u == "DATE") {
        value = Variant::FromDate(DateOf(startTime_));
    } else if (u == "TIME") {
        value = Variant::FromDate(TimeOf(startTime_));
    } else if (u == "LINE#") {
        // In a group header the number of the outermost group is meant, not the line of the data
        // band.
        if (curBand_ && curBand_->Type == btGroupHeader)
            value = groupOrdinal_;
        else
            value = lineBand ? lineBand->LineNo : 0;
    } else if (u == "LINETHROUGH#") {
        value = lineBand ? lineBand->LineThrough : 0;
    } else if (u == "COLUMN#") {
        value = column_;
    } else if (u == "CURRENT#") {
        // DataLoop raises current_ after a record is printed, so the record being printed is one
        // further.
        value = current_ + 1;
    } else if (u == "VALUE") {
        value = lastValue_;
    } else if (u == "FINALPASS") {
        value = final_;
    } else {
        return false;
    }
    return true;
}

// Reads a property of the current view or of a named one. A name containing quotes is never split
// here, since it can only be a field reference.
bool TfrEngine::ObjectProperty(const std::string& nameIn, Variant& value) {
    std::string name = UpperCase(nameIn);
    TfrView* v = curView_;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.find('"') == std::string::npos) {
        std::string obj = nameIn.substr(0, dot);
        size_t d2 = obj.rfind('.');
        if (d2 != std::string::npos) obj = obj.substr(d2 + 1);
        // The current view is tried first: during printing it is the clone, which already carries
        // what scripts changed for this print, while the page holds the design object.
        TfrView* found =
            (curView_ && SameText(curView_->Name, obj)) ? curView_ : (page_ ? page_->FindObject(obj) : nullptr);
        if (!found) return false;
        v = found;
        name = name.substr(dot + 1);
    }
    if (!v) return false;
    auto* m = dynamic_cast<TfrMemoView*>(v);
    if (name == "VISIBLE")
        value = v->Visible;
    else if (name == "NAME")
        value = v->Name;
    else if (name == "LEFT")
        value = v->x;
    else if (name == "TOP")
        value = v->y;
    else if (name == "WIDTH")
        value = v->dx;
    else if (name == "HEIGHT")
        value = v->dy;
    else if (name == "FILLCOLOR")
        value = static_cast<int64_t>(v->FillColor);
    else if (name == "TAG")
        value = v->Tag;
    else if (name == "TEXT" || name == "MEMO")
        value = MemoText(v->Memo, "\r\n");
    else if (m && name == "FONTNAME")
        value = m->Font.Name;
    else if (m && name == "FONTSIZE")
        value = m->Font.Size;
    else if (m && name == "FONTSTYLE")
        value = static_cast<int>(m->Font.Style);
    else if (m && name == "FONTCOLOR")
        value = static_cast<int64_t>(m->Font.Color);
    else if (m && name == "ADJUST")
        value = m->Adjust();
    else
        return false;
    return true;
}

// Resolves a name by trying sources in a fixed order, and the first that knows it wins: host
// handler, dictionary entries, variables, page measures, object properties, colours, fields,
// system variables, and at last the expression parser.
Variant TfrEngine::GetValue(const std::string& nameIn, bool) {
    struct Depth {
        int& d;
        explicit Depth(int& x) : d(x) {
            if (++d > 64) {
                // A constructor that throws gets no destructor call, so the count is lowered here.
                // The limit ends entries that refer to each other in a circle.
                --d;
                throw EfrPrepareError("names nested too deeply");
            }
        }
        ~Depth() { --d; }
    } depth(lookupDepth_);
    std::string name = Trim(nameIn);
    auto z = [&](Variant v) {
        double x;
        // Turns a numeric zero into null while hideZeros_ is on; a string "0" is kept.
        if (hideZeros_ && !v.IsString() && frToNumber(v, x) && x == 0) return Variant::Null();
        return v;
    };
    Variant v;
    if (r_.OnGetValue) {
        r_.OnGetValue(name, v);
        // An empty value or an empty string from the handler means that it does not know the name,
        // and the search goes on.
        if (!v.IsEmpty() && !(v.IsString() && v.StringRef().empty())) return z(v);
    }
    for (const auto& e : r_.FVal) {
        // The first entry with a matching name settles the result: each case below returns, so no
        // later source is asked even if the entry yields an empty text.
        if (!SameText(e.Item, name)) continue;
        switch (e.Typ) {
            case 1: {
                std::string ref = e.Dataset.empty() ? e.Field : e.Dataset + "." + e.Field;
                if (LookupField(ref, v)) return z(v);
                return Variant(std::string());
            }
            case 2:
                // Kind 1 is an expression and not a system variable, which is why slot 1 of the
                // table below is blank.
                if (e.OtherKind == 1) return z(Calc(e.Field));
                {
                    static const char* sys[] = {"PAGE#",        "",        "DATE",     "TIME",      "LINE#",
                                                "LINETHROUGH#", "COLUMN#", "CURRENT#", "TOTALPAGES"};
                    if (e.OtherKind >= 0 && e.OtherKind < 9 && SystemVariable(sys[e.OtherKind], v)) return z(v);
                }
                return Variant(std::string());
            case 3:
                return z(Calc(e.Field));
            default:
                return Variant(std::string());
        }
    }
    std::string u = frUpperName(name);
    auto var = r_.Variables.find(u);
    // Variables come before fields and system names, so one named LINE# would hide the line
    // counter.
    if (var != r_.Variables.end()) return z(var->second);
    if (u == "FREESPACE") return Variant(curBottom_ - curY_);
    if (u == "CURY") return Variant(curY_);
    if (u == "PAGEHEIGHT") return Variant(pageHpx_);
    if (u == "PAGEWIDTH") return Variant(pageWpx_);
    if (u == "MROK") return Variant(1);
    if (u == "MRCANCEL") return Variant(2);
    // Comes before the field lookup, so a bare Name or Text means the current object. A field with
    // such a name needs its data set in front.
    if (ObjectProperty(name, v)) return v;
    TColor c;
    if (StartsText("cl", name) && frColorByName(name, c)) return Variant(static_cast<int64_t>(c));
    if (LookupField(name, v)) return z(v);
    if (SystemVariable(UpperCase(name), v)) return z(v);
    if (u == "REPORTTITLE") return Variant(r_.Title);
    // A plain name offers the parser nothing to calculate, so it is reported as unknown here and
    // not passed on to Calc.
    if (TfrParser::IsPlainName(name)) throw EfrPrepareError("Undefined symbol: " + name);
    return z(Calc(name));
}

TfrBand* TfrEngine::FindDataBand(const std::string& name) const {
    std::string n = Trim(name);
    for (const auto& b : bands_)
        if (b->IsDataKind() && SameText(b->View->Name, n)) return b.get();
    return nullptr;
}

// COUNT takes a band and a flag; the others take an expression, a band and a flag. The arguments
// arrive as text, because the expression has to be calculated once for each record.
Variant TfrEngine::Aggregate(const std::string& fn, const std::vector<std::string>& args) {
    bool count = fn == "COUNT";
    std::string expr = count ? std::string() : (args.empty() ? std::string() : args[0]);
    std::string bandName =
        count ? (args.empty() ? std::string() : args[0]) : (args.size() > 1 ? args[1] : std::string());
    size_t visArg = count ? 1 : 2;
    // Records of hidden bands are left out unless the flag is 1.
    bool visibleOnly = !(args.size() > visArg && Trim(args[visArg]) == "1");
    TfrBand* db = Trim(bandName).empty() ? nullptr : FindDataBand(bandName);
    if (!count && !db) {
        std::string f;
        if (!IsBracketed(expr, f)) f = Trim(expr);
        TfrDataset* ds = nullptr;
        std::string field;
        Variant probe;
        if (f.find('.') != std::string::npos && LookupField(f, probe, &ds, &field)) {
            // The whole data set, whatever band prints the call.
            TfrAggregate a;
            // The loop below moves through the data set that may be driving the current band, so
            // its position is saved and put back before returning. Values that are not numbers
            // count as 0.
            std::string pos = ds->SavePosition();
            ds->First();
            while (!ds->Eof()) {
                Variant v;
                ds->GetFieldValue(field, v);
                double x = 0;
                frToNumber(v, x);
                Accumulate(a, x);
                ds->Next();
            }
            ds->RestorePosition(pos);
            if (fn == "SUM") return Variant(a.Sum);
            if (fn == "MIN") return Variant(a.Min);
            if (fn == "MAX") return Variant(a.Max);
            return Variant(a.Count ? a.Sum / static_cast<double>(a.Count) : 0.0);
        }
    }
    TfrBand* footer = curBand_;
    // Outside a footer there is nowhere to collect values, so the result is empty.
    if (!footer || !footer->IsFooterKind()) return Variant();
    std::string key = fn + "(";
    // The key is made from the unevaluated arguments, so the accumulating and the printing call
    // reach the same slot. The separator keeps ("ab", "c") apart from ("a", "bc").
    for (const auto& a : args) key += a + "\x01";
    TfrAggregate& slot = footer->Aggs[key];
    // While records are collected the caller discards the text, so 0 is returned and only the slot
    // matters. Outside that mode the slot is read and not changed.
    if (accumulating_) {
        // AfterDataRecord visits the footers for records of all data bands; a call that names a
        // band skips the others here.
        if (db && lastDataPrinted_ != db) return Variant(0);
        if (visibleOnly && !lastDataVisible_) return Variant(0);
        double x = 1;
        if (!count) {
            Variant v = Calc(expr);
            x = 0;
            frToNumber(v, x);
        }
        Accumulate(slot, x);
        return Variant(0);
    }
    if (count) return Variant(static_cast<int64_t>(slot.Count));
    if (fn == "SUM") return Variant(slot.Sum);
    if (fn == "MIN") return Variant(slot.Min);
    if (fn == "MAX") return Variant(slot.Max);
    // Seen counts the records since the footer was last reset; without any, the average is 0 and
    // nothing is divided.
    return Variant(footer->Seen ? slot.Sum / static_cast<double>(footer->Seen) : 0.0);
}

// Returns true if the name was handled. Arguments are unevaluated text, and each is calculated
// only when a branch asks for it; a missing one is empty, or 0 where a number is needed. Names are
// compared in upper case.
bool TfrEngine::CallFunction(const std::string& name, const std::vector<std::string>& args, Variant& result) {
    auto arg = [&](size_t i) { return i < args.size() ? Calc(args[i]) : Variant(); };
    auto num = [&](size_t i) {
        double x = 0;
        frToNumber(arg(i), x);
        return x;
    };
    const std::string& n = name;
    if (n == "SUM" || n == "AVG" || n == "MIN" || n == "MAX" || n == "COUNT") {
        // Passed on as text: calculating here would fix the expression to the current record.
        result = Aggregate(n, args);
        return true;
    }
    if (n == "DAYOF" || n == "MONTHOF" || n == "YEAROF") {
        int y, m, d;
        DecodeDate(num(0), y, m, d);
        result = n == "DAYOF" ? d : n == "MONTHOF" ? m : y;
        return true;
    }
    if (n == "FORMATDATETIME") {
        result = FormatDateTime(arg(0).AsString(), num(1));
        return true;
    }
    if (n == "FORMATFLOAT") {
        result = FormatFloat(arg(0).AsString(), num(1));
        return true;
    }
    if (n == "FORMATTEXT") {
        result = FormatMaskText(arg(0).AsString(), arg(1).AsString());
        return true;
    }
    if (n == "LENGTH") {
        result = static_cast<int64_t>(frUtf8Length(arg(0).AsString()));
        return true;
    }
    if (n == "LOWERCASE" || n == "UPPERCASE") {
        result = Utf8Case(arg(0).AsString(), n == "UPPERCASE");
        return true;
    }
    if (n == "TRIM") {
        result = Trim(arg(0).AsString());
        return true;
    }
    if (n == "POS") {
        result = frUtf8Pos(arg(0).AsString(), arg(1).AsString());
        return true;
    }
    if (n == "NAMECASE") {
        std::string s = Utf8Case(arg(0).AsString(), false);
        std::string first = frUtf8Copy(s, 1, 1);
        // The first character may be several bytes long, so the rest is cut by its byte size in
        // the lowered text. "aNNA" becomes "Anna".
        result = Utf8Case(first, true) + s.substr(first.size());
        return true;
    }
    if (n == "MAXNUM" || n == "MINNUM") {
        Variant a = arg(0), b = arg(1);
        bool less = TfrParser::Compare(a, b, 2).AsInteger() != 0;
        // For 3 and 5, less is true, so MAXNUM takes b, which is 5, and MINNUM takes a, which is
        // 3.
        result = (n == "MAXNUM") == less ? b : a;
        return true;
    }
    if (n == "INPUT" || n == "MESSAGEBOX")
        throw EfrPrepareError(frUnsupportedText(n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    // Libraries come after the functions above and so cannot replace them, but they are asked
    // before the names below. They receive the first three arguments as text, with empty ones
    // filled in.
    for (auto& lib : frFunctionLibraries()) {
        auto it = std::find(lib->List.begin(), lib->List.end(), n);
        if (it == lib->List.end()) continue;
        lib->parser_ = &parser_;
        lib->DoFunction(static_cast<int>(it - lib->List.begin()), args.size() > 0 ? args[0] : std::string(),
                        args.size() > 1 ? args[1] : std::string(), args.size() > 2 ? args[2] : std::string(), result);
        return true;
    }
    if (n.find('.') != std::string::npos)
        throw EfrPrepareError(
            frUnsupportedText("object method " + n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    if (n == "NEWPAGE") {
        // Only a request: ShowBandImpl makes the break after the band's script has ended.
        newPageRequested_ = true;
        return true;
    }
    if (n == "STOPREPORT") {
        // ShowBand and DataLoop test this flag, so nothing more is printed, but the running script
        // is not interrupted here.
        stop_ = true;
        return true;
    }
    if (n == "NEWCOLUMN" || n == "SHOWBAND")
        throw EfrPrepareError(frUnsupportedText(n, curView_ ? curView_->Name : std::string("report"), pageNo_));
    if (n == "INC" || n == "DEC") {
        // The argument is the name of a variable and is not calculated. A variable not yet set
        // counts from 0, so the first INC gives 1.
        std::string var = frUpperName(Trim(args.empty() ? std::string() : args[0]));
        Variant& slot = r_.Variables[var];
        slot = TfrParser::Add(slot.IsClear() ? Variant(0) : slot, Variant(n == "INC" ? 1 : -1));
        return true;
    }
    if (n == "SETARRAY" || n == "GETARRAY") {
        // Array elements are ordinary variables named like A[1]. Assign builds the same key, so an
        // element set by a script assignment is found by GETARRAY.
        std::string key = frUpperName(Trim(args.empty() ? std::string() : args[0])) + "[" + arg(1).AsString() + "]";
        if (n == "SETARRAY")
            r_.Variables[key] = arg(2);
        else {
            // Searched with find so that reading a missing element does not create it.
            auto it = r_.Variables.find(key);
            result = it == r_.Variables.end() ? Variant() : it->second;
        }
        return true;
    }
    if (r_.OnUserFunction && curBand_) {
        r_.OnUserFunction(n, args.size() > 0 ? args[0] : std::string(), args.size() > 1 ? args[1] : std::string(),
                          args.size() > 2 ? args[2] : std::string(), result);
        return true;
    }
    return false;
}

// A bare name is first taken as a property of the current view and only then as a variable. A name
// with an owner must belong to a known object, otherwise it is an error.
void TfrEngine::Assign(const std::string& targetIn, const Variant& value) {
    std::string target = Trim(targetIn);
    TfrView* v = curView_;
    std::string prop = target;
    size_t dot = target.rfind('.');
    if (dot != std::string::npos) {
        std::string obj = target.substr(0, dot);
        prop = target.substr(dot + 1);
        // Choosing the current view first sends the change to the clone being printed, so the
        // design object keeps its settings.
        if (curView_ && SameText(curView_->Name, obj))
            v = curView_;
        else
            v = page_ ? page_->FindObject(obj) : nullptr;
        if (!v) throw EfrPrepareError("script: unknown object " + obj + Where());
    }
    std::string p = UpperCase(prop);
    auto* m = v ? dynamic_cast<TfrMemoView*>(v) : nullptr;
    auto color = [&] { return static_cast<TColor>(value.IsClear() ? 0 : value.AsInt64()); };
    if (v) {
        if (p == "VISIBLE") {
            v->Visible = TfrParser::IsTrue(value);
            return;
        }
        if (p == "FILLCOLOR") {
            v->FillColor = color();
            return;
        }
        if (p == "TEXT" || p == "MEMO") {
            v->Memo.Clear();
            for (auto& l : frSplitLines(value.AsString())) v->Memo.Add(l);
            return;
        }
        if (p == "LEFT" || p == "TOP" || p == "WIDTH" || p == "HEIGHT") {
            double d = value.IsClear() ? 0 : value.AsDouble();
            // Infinite and undefined numbers become 0 and others are limited to a million either
            // way, because converting a double outside the range of int is undefined.
            int x = std::isfinite(d) ? static_cast<int>(std::clamp(d, -1e6, 1e6)) : 0;
            (p == "LEFT" ? v->x : p == "TOP" ? v->y : p == "WIDTH" ? v->dx : v->dy) = x;
            return;
        }
        if (m && p == "FONTCOLOR") {
            m->Font.Color = color();
            return;
        }
        if (m && p == "FONTNAME") {
            m->Font.Name = value.AsString();
            return;
        }
        if (m && p == "FONTSIZE") {
            m->Font.Size = std::clamp(value.AsInteger(), 1, 1000);
            return;
        }
        if (m && p == "FONTSTYLE") {
            // Only the four lowest style bits are kept.
            m->Font.Style = static_cast<unsigned>(value.AsInteger()) & 15;
            return;
        }
        if (m && p == "ADJUST") {
            m->SetAdjust(value.AsInteger());
            return;
        }
        // Reached when no property matched. With an owner given that is an error; a bare name goes
        // on to the variables.
        if (dot != std::string::npos) throw EfrPrepareError("script: unknown property " + target + Where());
    }
    size_t br = target.find('[');
    if (br != std::string::npos && target.back() == ']') {
        std::string key = frUpperName(Trim(target.substr(0, br))) + "[" +
                          Calc(target.substr(br + 1, target.size() - br - 2)).AsString() + "]";
        r_.Variables[key] = value;
        return;
    }
    std::string up;
    if (!TfrParser::IsPlainName(target, &up) || up.find('.') != std::string::npos)
        throw EfrPrepareError("script: cannot assign to " + target + Where());
    r_.Variables[up] = value;
}
