// The e-mail fixture database of the net tests, made once per test program.
#pragma once

#include <string>

#include "tests/dbservices/dbtestutil.h"
#include "tests/support/testsupport.h"

namespace nettest {

using dbtest::RawConnection;

// Templates, services and server records the loaders read.
inline const char* const kMailRows = R"SQL(
insert into EMAIL_PLANTILLA (CODIGO, DESCRIPCION, REMITENTE, CONTESTAR_A, ASUNTO, CUERPO_PREFIJO, CUERPO,
  CUERPO_FIRMA, COD_SERVIDOR_SMTP, COD_INFORME, PLANTILLA_SEL, SALVAR_ENVIO, ACUSE_DE_RECIBO, CUERPO_SOLO_LECTURA,
  ASUNTO_SOLO_LECTURA, POR_DEFECTO, CABECERAS)
values ('FACT', 'Facturas', 'facturas@orvel.es', 'atencion@orvel.es', 'Factura ' || ascii_char(241), '<p>Pre</p>', 'Cuerpo',
  'Firma', 'SMTP1', 'INF', 'sel', 'S', 'N', 's', 'S', 'S', 'X-A: 1' || ascii_char(13) || ascii_char(10) ||
  '  ' || ascii_char(10) || ' X-B: 2 ');
insert into EMAIL_PLANTILLA_DEST values (1, 'FACT', 'CC', 'b@x.es, c@x.es;d@x.es;;');
insert into EMAIL_PLANTILLA_DEST values (2, 'FACT', 'TO', 'z@x.es' || ascii_char(10) || 'a@x.es');
insert into EMAIL_PLANTILLA_DEST values (3, 'FACT', 'BCC', 'e@x.es');
insert into EMAIL_PLANTILLA_DEST values (4, 'FACT', 'Cc', ' ; , ');
insert into EMAIL_PLANTILLA_ADJUNTO values (1, 'FACT', 'logo.png', 'S', x'89504E470D0A1A0A00FF');
insert into EMAIL_PLANTILLA_ADJUNTO values (2, 'FACT', 'nulo.pdf', 'N', null);
insert into EMAIL_PLANTILLA_ADJUNTO values (3, 'FACT', 'condiciones.pdf', 'N', x'255044460A');

insert into EMAIL_PLANTILLA (CODIGO) values ('VACIA');

insert into SERVICIO values ('SMTP', 'TCP', 'smtp', 2526, '');
insert into SERVICIO values ('IMAP', 'tcp', 'imap', null, null);
insert into SERVICIO values ('IMAPS', 'TCP', 'imap', 993, '');
insert into SERVICIO values ('WEB', 'TCP', '', 443, 'HTTPS');
insert into SERVICIO values ('MALO', 'XYZ', 'x', 1, '');
insert into OAUTH_TIPO values ('GOOGLE', 'tn', 'orvel-client', 'cs-7f3a9b', 'https://127.0.0.1:9443/authorize',
  'https://127.0.0.1:9443/token', 'email profile,mail', 'plain', 8123, 'prompt=consent', 'x=1');
insert into OAUTH_TIPO (CODIGO, CLIENT_ID) values ('RARO', 'c');
insert into SERVIDOR values ('S_FULL', 'SMTP', 'ana', 'clave', 'TLS=N;;FROM=x@y.es', 'h.example', '10.0.0.1',
  '::5', 'h2.example', null, '::6', '/mnt/docs', 'GOOGLE',
  '{"access_token":"at-stale","refresh_token":"rt-1","token_type":"Bearer"}', 'S');
insert into SERVIDOR (CODIGO, COD_SERVICIO, OAUTH_TOKEN_JSON, AUT_NECESARIO) values ('S_NOHOST', 'IMAP', 'no json', 's');
insert into SERVIDOR (CODIGO, COD_SERVICIO, HOST_IPV4, HOST_NAME_ALT, OAUTH_TIPO, OAUTH_TOKEN_JSON)
  values ('S_TWO', 'IMAPS', '10.0.0.1', 'alt.example', 'NOEXISTE', 'no json');
insert into SERVIDOR (CODIGO, COD_SERVICIO, HOST_IPV4) values ('S_WEB', 'WEB', '127.0.0.1');
insert into SERVIDOR (CODIGO, COD_SERVICIO) values ('S_BADPROT', 'MALO');
insert into SERVIDOR (CODIGO, COD_SERVICIO, OAUTH_TIPO) values ('S_BADPROV', 'IMAP', 'RARO');
insert into SERVIDOR (CODIGO, COD_SERVICIO) values ('S_NOSERV', 'NADA');
insert into SERVIDOR (CODIGO, COD_SERVICIO, USUARIO, HOST_IPV4, OAUTH_TIPO, OAUTH_TOKEN_JSON)
  values ('S_XOAUTH', 'SMTP', 'ana', '127.0.0.1', 'GOOGLE',
  '{"access_token":"at-stale","refresh_token":"rt-1","token_type":"Bearer"}');

insert into EMAIL_PLANTILLA (CODIGO, ASUNTO) values ('MIXTO', 'x');
insert into EMAIL_PLANTILLA_DEST values (10, 'MIXTO', 'Cc', 'a@x.es');
commit;
)SQL";

// The function-local static builds the database on the first call and hands the same name to later
// callers. Because the function is inline, the source files of one program share that single
// static, and C++ makes concurrent first callers wait for the initialisation to end. If the lambda
// throws, nothing is stored and the next call tries again. Rows that a test changes and commits
// stay changed for the tests after it in the same program.
inline const std::string& MailDatabase() {
    static std::string db = [] {
        // The schema scripts have to run before kMailRows, which holds inserts and a commit but
        // creates no table.
        std::string name = testsupport::CreateFixtureDatabase("net_mail", {"dbservices_base.sql", "net_mail.sql"});
        // The rows include deliberate misfits. S_NOSERV names the service NADA and S_TWO the OAuth
        // type NOEXISTE, neither of which is inserted here, and S_BADPROT leads to a service whose
        // protocol is XYZ. Recipient lists mix commas, semicolons and line feeds, and one holds
        // separators without an address. The closing commit makes the rows visible to other
        // connections.
        testsupport::RunIsql(name, kMailRows);
        return name;
    }();
    return db;
}

}  // namespace nettest
