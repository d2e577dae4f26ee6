// The program's entry: the batch execution is registered with its delivery
// through the mail and file layer (unless ORVEL_DELIVERY_DIR asks for the
// folder one), then one run of the application object.
#include <memory>
#include <string>

#include "app/unitorvelservicesapp.h"
#include "batch/orvsmtpdelivery.h"
#include "batch/unitdbexeclotethread.h"
#include "net/orvsendemail.h"

int main(int argc, char** argv) {
    SetEmailMailer(std::string("orvelservicespdf ") + OrvelServicesVersion);
    SetDeliveryFactory([] { return std::make_unique<TOrvSmtpDelivery>(); });
    RegisterDBExecLoteThread();
    return OrvelServicesMain(argc, argv);
}
