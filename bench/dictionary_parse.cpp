// The SELECT parser of the column analysis against the server's own prepare.
//
// Over a corpus of business SELECT statements (joins, unions, WITH, derived
// tables, selectable procedures, CASE, CAST, aggregates, every predicate kind)
// it times, per statement:
//   - parse: the lexer, the parser and the tree of one text (Reinit + Parse),
//     catalogue reads excluded;
//   - analysis: ParseSelect with the column resolution and its catalogue reads
//     (for information);
//   - prepare: the server's prepare of the same text through the client
//     library (prepare + free of the statement handle);
//   - clause model: TOrvParsedSQL of the client layer (tokens and clause
//     split), which every dataset open with a modifier builds.
// Goals: parsing costs under a tenth of the server's prepare, the clause
// model under a twentieth. The analysis leaves WITH statements alone (it
// analyses one plain SELECT), so they count as not analysed.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fbclient/ibdatabase.h"
#include "fbclient/ibsql.h"
#include "fbclient/ibquery.h"
#include "fbclient/orvsqlparser.h"
#include "dictionary/orvparseselect.h"
#include "dictionary/parserselect.h"
#include "bench/benchdb.h"
#include "tests/support/testsupport.h"

namespace {

// The texts are built on the first call and shared by reference afterwards, so the timed loops do
// not pay for them. A text added here must name objects that exist in the fixture database and
// must be accepted by both the server and the parser, because main gives up before timing if
// either refuses one. A WITH statement has to begin with "with " in lower case, or the count in
// the final report misses it. Backslashes are doubled for C++: the server receives '%50\%%' escape
// '\'.
const std::vector<std::string>& Corpus() {
    static const std::vector<std::string> texts = {
        "select * from clientes",
        "select c.cod_cliente, c.nombre, c.cif from clientes c where c.cod_cliente = :cod_cliente",
        "select f.*, c.nombre as nombre_cliente from facturas f join clientes c on c.cod_cliente = f.cod_cliente "
        "where f.fecha between :desde and :hasta order by f.fecha desc, f.num_factura",
        "select l.num_factura, l.linea, l.articulo, l.cantidad, l.importe, a.descripcion from lineas l left join "
        "articulos a on a.cod_articulo = l.articulo where l.num_factura = :num_factura order by l.linea",
        "select count(*) from facturas where fecha >= current_date - 30",
        "select cod_cliente, sum(importe) as total, count(*) as n, max(fecha) as ultima from facturas group by "
        "cod_cliente having sum(importe) > 1000 order by 2 desc",
        "select first 10 num_factura, importe from facturas order by importe desc",
        "select first 20 skip 40 * from articulos where activo = 'S' order by descripcion",
        "select distinct pais from proveedores where pais is not null order by pais",
        "select a.cod_articulo, a.descripcion, f.descripcion as familia, p.nombre as proveedor from articulos a "
        "left join familias f on f.cod_familia = a.cod_familia left join proveedores p on p.cod_proveedor = "
        "a.cod_proveedor where a.activo = 'S'",
        "select s.cod_almacen, s.cod_articulo, s.cantidad, s.minimo, s.minimo - s.cantidad as faltan from stock s "
        "where s.cantidad < s.minimo",
        "select * from v_stock_bajo v join almacenes al on al.cod_almacen = v.cod_almacen",
        "select p.num_pedido, p.fecha, p.estado, c.nombre, (select count(*) from pedidos_lin l where l.num_pedido "
        "= p.num_pedido) as lineas from pedidos p join clientes c on c.cod_cliente = p.cod_cliente",
        "select p.num_pedido, sum(l.cantidad * l.precio * (1 - coalesce(l.dto, 0) / 100)) as base from pedidos p "
        "join pedidos_lin l on l.num_pedido = p.num_pedido group by p.num_pedido",
        "select * from sel_ventas_articulo(:desde, :hasta) v join articulos a on a.cod_articulo = v.cod_articulo "
        "order by v.importe desc",
        "select v.cod_articulo, v.unidades, v.importe from sel_ventas_articulo(current_date - 365, current_date) v",
        "select * from sel_facturas(:desde, :hasta, :cliente)",
        "select s.num_factura, s.fecha, s.total, c.nombre from sel_facturas('2024-01-01', '2024-12-31', null) s, "
        "clientes c where c.cod_cliente = 1",
        "select c.nombre, f.num_factura, f.importe, coalesce(sum(co.importe), 0) as cobrado from clientes c join "
        "facturas f on f.cod_cliente = c.cod_cliente left join cobros co on co.num_factura = f.num_factura group "
        "by c.nombre, f.num_factura, f.importe",
        "select f.num_factura, f.importe - (select coalesce(sum(importe), 0) from cobros where num_factura = "
        "f.num_factura) as pendiente from facturas f where exists (select 1 from cobros c where c.num_factura = "
        "f.num_factura)",
        "select * from facturas f where not exists (select 1 from cobros c where c.num_factura = f.num_factura)",
        "select * from clientes where cod_cliente in (select cod_cliente from facturas where importe > 100)",
        "select * from clientes where cod_cliente not in (1, 2, 3) and nombre like 'A%' and cif is not null",
        "select nombre from clientes where upper(nombre) containing 'SL' or nombre starting with 'Dis'",
        "select * from articulos where precio between 10 and 100 and coste < precio * 0.8",
        "select * from articulos where descripcion like '%50\\%%' escape '\\'",
        "select cod_articulo, case when precio > 100 then 'caro' when precio > 10 then 'normal' else 'barato' end "
        "as rango from articulos",
        "select cod_articulo, case activo when 'S' then 'Activo' when 'N' then 'Baja' end as situacion from "
        "articulos",
        "select num_pedido, iif(fecha_entrega is null, 'pendiente', 'entregado') as estado_entrega, "
        "datediff(day from fecha to coalesce(fecha_entrega, current_date)) as dias from pedidos",
        "select cast(fecha as varchar(10)) as fecha_txt, cast(importe as integer) as entero, cast(num_factura as "
        "char(10)) from facturas",
        "select extract(year from fecha) as anio, extract(month from fecha) as mes, sum(importe) from facturas "
        "group by 1, 2 order by 1, 2",
        "select substring(nombre from 1 for 20) as corto, trim(cif) as cif, char_length(nombre) as largo from "
        "clientes",
        "select lpad(cast(num_factura as varchar(10)), 10, '0') || '-' || extract(year from fecha) as referencia "
        "from facturas",
        "select cod_cliente, list(num_factura, ',') as facturas from facturas group by cod_cliente",
        "select a.cod_familia, avg(a.precio), min(a.precio), max(a.precio), count(distinct a.cod_proveedor) from "
        "articulos a group by a.cod_familia",
        "select c.cod_cliente, c.nombre from clientes c union select p.cod_proveedor, p.nombre from proveedores p "
        "order by 2",
        "select 'C' as tipo, cod_cliente as codigo, nombre from clientes union all select 'P', cod_proveedor, "
        "nombre from proveedores",
        "with ventas as (select cod_cliente, sum(importe) as total from facturas group by cod_cliente) select "
        "c.nombre, v.total from clientes c join ventas v on v.cod_cliente = c.cod_cliente",
        "with recursive arbol (cod_familia, descripcion, nivel) as (select cod_familia, descripcion, 0 from "
        "familias where cod_padre is null union all select f.cod_familia, f.descripcion, a.nivel + 1 from "
        "familias f join arbol a on f.cod_padre = a.cod_familia) select * from arbol",
        "select d.cod_cliente, d.total from (select cod_cliente, sum(importe) as total from facturas group by "
        "cod_cliente) d where d.total > 500",
        "select * from (select p.num_pedido, count(*) as n from pedidos p join pedidos_lin l on l.num_pedido = "
        "p.num_pedido group by p.num_pedido) x where x.n > 5",
        "select u.cod_usuario, u.nombre, u.email from usuario u where u.activo = 'S' and u.email is not null",
        "select e.cod_empresa, e.nombre, al.cod_almacen, al.nombre as almacen from empresas e join almacenes al on "
        "al.cod_empresa = e.cod_empresa order by e.cod_empresa, al.cod_almacen",
        "select gen_id(gen_pedidos, 0) as actual from rdb$database",
        "select next value for gen_pedidos from rdb$database",
        "select current_timestamp, current_user, current_connection from rdb$database",
        "select r.rdb$relation_name, r.rdb$field_name, r.rdb$field_position from rdb$relation_fields r where "
        "r.rdb$relation_name = :tabla order by r.rdb$field_position",
        "select p.rdb$parameter_name from rdb$procedure_parameters p where p.rdb$procedure_name = :proc and "
        "p.rdb$parameter_type = 0 order by p.rdb$parameter_number",
        "select f.num_factura, f.fecha, dateadd(30 day to f.fecha) as vencimiento from facturas f where "
        "dateadd(day, 30, f.fecha) < current_date",
        "select num_pedido, observaciones from pedidos where observaciones is distinct from '' and estado <> "
        "'ANULADO'",
        "select s.cod_articulo, sum(s.cantidad) as total from stock s group by s.cod_articulo having sum(s.cantidad) "
        "<= all (select minimo from stock where cod_articulo = s.cod_articulo)",
        "select a.cod_articulo from articulos a where singular (select 1 from stock s where s.cod_articulo = "
        "a.cod_articulo)",
        "select nullif(trim(email), '') as email, coalesce(pais, 'ES') as pais from proveedores",
        "select decode(estado, 'P', 'Pendiente', 'S', 'Servido', 'Otro') as estado from pedidos",
        "select round(precio * (1 + iva / 100), 2) as pvp, abs(precio - coste) as margen, mod(cod_proveedor, 10) "
        "from articulos",
        "select num_factura from facturas where fecha = :fecha rows 1",
        "select * from clientes c where c.fecha_alta >= :desde order by c.nombre rows 1 to 50",
        "select c.*, f.* from clientes c left outer join facturas f on f.cod_cliente = c.cod_cliente and f.importe "
        "> 0 where c.cod_cliente > 0",
        "select a.cod_articulo, a.descripcion, s1.cantidad as alm1, s2.cantidad as alm2 from articulos a left join "
        "stock s1 on s1.cod_articulo = a.cod_articulo and s1.cod_almacen = 1 left join stock s2 on "
        "s2.cod_articulo = a.cod_articulo and s2.cod_almacen = 2",
        "select p.* from pedidos p where p.estado in ('P', 'S') and (p.fecha_entrega is null or p.fecha_entrega "
        "> current_date) for update",
    };
    return texts;
}

// Converts to fractional seconds, so that short passes added up over many rounds lose nothing to
// rounding: 250 microseconds gives 0.00025.
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    // The scripts supply the tables, views, procedures and generators that the corpus names; a
    // text whose objects are absent would be refused by the server's prepare below.
    const std::string dbName = testsupport::CreateFixtureDatabase(
        "dictionary_bench", {"dbservices_base.sql", "dictionary_parser.sql", "dictionary_bench.sql"});
    TIBDatabase db;
    OpenBenchDatabase(db, dbName);
    TIBTransaction tr;
    tr.SetDefaultDatabase(&db);
    // One transaction covers the check, the timings and the analysis; it is committed just before
    // the database is closed.
    tr.StartTransaction();

    const auto& corpus = Corpus();
    std::printf("corpus: %zu SELECT statements\n", corpus.size());

    // Every text must pass both the server and the parser, or the comparison
    // says nothing.
    TSelectParserUserData userData;
    // The query held in the user data gets the same transaction as the rest of the program, so it
    // has an active one to work in.
    userData.Query->SetTransaction(&tr);
    // The parser is given the addresses of the lexer, the streams and the user data, so they are
    // declared before it and are destroyed after it.
    TSelectLexer lexer;
    TMemoryStream input, output;
    TSelectParser parser(&userData, SelectKeywordTable, &lexer, &input, &output);
    // Parses one text with the single shared parser. Both the check and the timed loop go through
    // it, so what is measured is what was verified. Reinit hands the parser its collaborators
    // again before each text, so no parser is constructed per statement. A refused text leaves by
    // exception, which the check catches; the timed loop has no handler and relies on the check
    // having passed.
    auto parse = [&](const std::string& text) {
        input.Clear();
        input.WriteString(text);
        // Writing leaves the stream at its end, so without this the lexer would start reading
        // after the text and find nothing.
        input.SetPosition(0);
        parser.Reinit(&userData, SelectKeywordTable, &lexer, &input, &output);
        parser.Parse();
    };
    // The same object serves the check here and the timed prepares later.
    TIBSQL sql;
    sql.SetDatabase(&db);
    sql.SetTransaction(&tr);
    // Counts refusals, not texts: a statement that both the server and the parser reject adds two.
    int bad = 0;
    // The server and the parser are tried in separate blocks, so a refusal by the first does not
    // hide the verdict of the second, and all failures are listed in one run.
    for (const auto& text : corpus) {
        try {
            sql.SetSQLText(text);
            sql.Prepare();
        } catch (const std::exception& e) {
            std::printf("server refuses: %s\n  %s\n", e.what(), text.c_str());
            ++bad;
        }
        try {
            parse(text);
        } catch (const std::exception& e) {
            std::printf("parser refuses: %s\n  %s\n", e.what(), text.c_str());
            ++bad;
        }
    }
    // A single refusal ends the program with status 1 before anything is timed.
    if (bad != 0) return 1;

    const int rounds = 20;
    // Parsing is far shorter than a round trip to the server, so it is repeated more often to give
    // a measurable time. With 20 rounds this is 1000 passes over the corpus, 50 inside each round,
    // against one prepare pass per round. The averages below divide by this figure, so it must
    // stay a multiple of rounds: the inner loops use the integer quotient parseRounds / rounds.
    const int parseRounds = rounds * 50;
    // The three timings are interleaved round by round, so that a change of
    // the machine's load bears on the reference and the measured alike.
    double prepareSec = 0, parseSec = 0, modelSec = 0;
    // Adds up the token counts of the clause model. Because the sum is printed, the work that
    // produces it has a visible result and cannot be optimised away as unused.
    size_t tokens = 0;
    for (int r = 0; r < rounds; ++r) {
        // The server's prepare (a round trip per text; the handle is freed each time).
        auto t0 = std::chrono::steady_clock::now();
        for (const auto& text : corpus) {
            // Setting the text lies inside the timed span, so the client's own handling of it
            // counts as part of the reference.
            sql.SetSQLText(text);
            sql.Prepare();
            // Releases the statement before the next text, so its cost is part of the reference
            // and each turn starts without a prepared handle.
            sql.FreeHandle();
        }
        prepareSec += Seconds(std::chrono::steady_clock::now() - t0);

        // Parse only.
        t0 = std::chrono::steady_clock::now();
        // 50 passes over the corpus with 20 rounds. The input stream is refilled for each text, so
        // that copy is charged to the parser.
        for (int k = 0; k < parseRounds / rounds; ++k)
            for (const auto& text : corpus) parse(text);
        parseSec += Seconds(std::chrono::steady_clock::now() - t0);

        // The clause model of the client layer.
        t0 = std::chrono::steady_clock::now();
        // Makes the same 50 passes as the parse loop, which lets both share one divisor. A new
        // model is built for each text, and reading its token count makes the token list part of
        // what is timed.
        for (int k = 0; k < parseRounds / rounds; ++k)
            for (const auto& text : corpus) tokens += TOrvParsedSQL::CreateFromSql(nullptr, text)->TokenList()->Count();
        modelSec += Seconds(std::chrono::steady_clock::now() - t0);
    }

    // The whole analysis, catalogue reads included.
    auto t0 = std::chrono::steady_clock::now();
    // The three result lists are created once and passed to each call, so their construction stays
    // outside the per-statement work. Their contents are not looked at; only the return value is
    // counted.
    TOrvelFieldDescList fields;
    TOrvelTableDescList tables;
    TOrvelFieldDescList params;
    int analysed = 0;
    // This loop runs after the interleaved rounds rather than within them, so a change in the
    // machine's load may affect it differently from the prepare it is compared with.
    for (int r = 0; r < rounds; ++r) {
        for (const auto& text : corpus) {
            // A new statement object for each text, created inside the timed span, so that its
            // setup and release count towards the analysis.
            TIBSQL ds;
            ds.SetDatabase(&db);
            ds.SetTransaction(&tr);
            ds.SetSQLText(text);
            // A false result means the text was not analysed. The counter runs over all 20 rounds,
            // so a text that is analysed each time adds 20; the report divides by rounds to get
            // back to statements.
            if (ParseSelect(&ds, &fields, &tables, &params)) ++analysed;
        }
    }
    const double analysisSec = Seconds(std::chrono::steady_clock::now() - t0);

    // Held as a double so that the divisions below are not integer ones.
    const double n = static_cast<double>(corpus.size());
    // Microseconds per statement. With 60 texts, 1.2 s of prepares over 20 rounds is 1.2e6 / 1200
    // = 1000 us.
    const double prepareUs = prepareSec * 1e6 / (n * rounds);
    // Divides by the larger number of passes. With 60 texts, 1.2 s of parsing is 1.2e6 / 60000 =
    // 20 us, which against a prepare of 1000 us would give a ratio of 0.02.
    const double parseUs = parseSec * 1e6 / (n * parseRounds);
    // The analysis makes one pass per round, so it takes the same divisor as the prepare.
    const double analysisUs = analysisSec * 1e6 / (n * rounds);
    const double modelUs = modelSec * 1e6 / (n * parseRounds);
    size_t withStatements = 0;
    // Searching backwards from position 0 can match only at the very start, so "starting with"
    // inside a condition is not counted. The comparison adds 1 or 0.
    for (const auto& text : corpus) withStatements += text.rfind("with ", 0) == 0;
    std::printf("server prepare:   %9.1f us/statement (%8.0f statements/s)  [reference]\n", prepareUs, 1e6 / prepareUs);
    // The comparison is strict: a ratio equal to the goal is reported as not under it. The result
    // is only text for the report; missing a goal does not change the exit status.
    auto verdict = [](double ratio, double goal) { return ratio < goal ? "under it" : "NOT under it"; };
    std::printf("parse:            %9.1f us/statement (%8.0f statements/s)  ratio to prepare %.4f (goal < 0.1: %s)\n",
                parseUs, 1e6 / parseUs, parseUs / prepareUs, verdict(parseUs / prepareUs, 0.1));
    // The token total covers all the passes, so dividing it by parseRounds gives the tokens of one
    // pass over the corpus.
    std::printf(
        "TOrvParsedSQL:    %9.1f us/statement (%8.0f statements/s)  ratio to prepare %.4f (goal < 0.05: %s; %zu "
        "tokens a round)\n",
        modelUs, 1e6 / modelUs, modelUs / prepareUs, verdict(modelUs / prepareUs, 0.05),
        tokens / static_cast<size_t>(parseRounds));
    // No goal is attached to this ratio, since the figure includes catalogue reads. analysed /
    // rounds is an integer division and is exact when each round analyses the same texts.
    std::printf(
        "ParseSelect:      %9.1f us/statement (%8.0f statements/s)  ratio to prepare %.4f (with catalogue "
        "reads; %d of %zu analysed: the %zu WITH statements are not analysed)\n",
        analysisUs, 1e6 / analysisUs, analysisUs / prepareUs, analysed / rounds, corpus.size(), withStatements);
    // The transaction ends before the connection closes, and the connection closes before the
    // database is dropped.
    tr.Commit();
    db.Close();
    testsupport::DropDatabase(dbName);
    return 0;
}
