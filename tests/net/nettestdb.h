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

insert into EMAIL_PLANTILLA (CODIGO, ASUNTO) values ('MIXTO', 'x');
insert into EMAIL_PLANTILLA_DEST values (10, 'MIXTO', 'Cc', 'a@x.es');
commit;
)SQL";

inline const std::string& MailDatabase() {
    static std::string db = [] {
        std::string name = testsupport::CreateFixtureDatabase("net_mail", {"dbservices_base.sql", "net_mail.sql"});
        testsupport::RunIsql(name, kMailRows);
        return name;
    }();
    return db;
}

}  // namespace nettest
