/* TLS profile and certificate provisioning: until provisioning lands, there is nothing to fetch. */
#include "ssl.h"

#include "azx_log.h"

void ssl_cert_download(void) { AZX_LOG_INFO("Certificate provisioning not available\r\n"); }
