/* TLS profile of the modem's secure socket and the device certificates it needs. */
#ifndef SSL_H
#define SSL_H

/* Downloads the client certificate, client key and CA certificate and stores them in the
 * modem; restarts the module when that fails. */
void ssl_cert_download(void);

#endif
