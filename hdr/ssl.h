/* TLS profile of the modem's secure socket 1 and first-run provisioning of the client
 * certificate, client key and CA certificate it presents and checks. Main task only. */
#ifndef SSL_H
#define SSL_H

#include "m2mb_types.h"

/* Disables and re-enables secure socket 1 and sets its profile: PDP context 1, 1500-byte packets,
 * "SSLSRING" announcements, server and client authentication with PEM files. The replies are
 * only logged; the result is always 0. */
int ssl_config(void);

/* Deletes the stored client certificate, CA certificate and client key of socket 1; an empty
 * store is no error. */
void ssl_cert_delete(void);

/* 1 when the certificates are fetched over plain HTTP (the lab setting CERT_SERVER_PLAIN_HTTP);
 * 0, the default, fetches them over HTTPS. */
extern int certServerPlainHttp;

/* Fetches the three files from the certificate server over the modem's HTTP client, over HTTPS
 * checked against the compiled-in provisioning CA (stored first as socket 1's CA), stores them
 * in the modem's secure data store and reads them back. Returns only when all three are stored;
 * on any failure logs "Certificate Download Failed" and restarts the module. */
void ssl_cert_download(void);

/* ---- assembling a file out of HTTP body reads: pure, no modem ---- */

/* Bytes taken from the body per "AT#HTTPRCV=0,200" read. */
#define SSL_CHUNK_SIZE 200
/* The store takes a file of 1000 bytes or more in two pieces, the first of this size. */
#define SSL_FIRST_PIECE_SIZE 1000
/* Largest file the 3724-byte work buffer holds together with the Ctrl-Z after it. */
#define SSL_FILE_MAX 3723

/* Results of sslTakeChunk. */
#define SSL_CHUNK_MORE 0
#define SSL_CHUNK_DONE 1
#define SSL_CHUNK_FAILED (-1)

/* 1 when the `len` bytes (NUL bytes included) hold the marker of a private key in PEM form
 * ("PRIVATE KEY", in every key's BEGIN and END line); 0 otherwise. */
int sslHoldsPrivateKey(const CHAR* bytes, UINT32 len);

/* The body size announced by "#HTTPRING: 0,200,<content type>,<size>" in `reply` (a NUL-ended
 * text); -1 when the reply holds no such line of status 200 or no size. Sizes above 99999 are
 * given as 99999. */
INT32 sslAnnouncedSize(const CHAR* reply);

/* Takes one read's data, which follow "<<<" in `reply` (at most `replyLen` bytes of it are
 * looked at), into `file` (room for `fileCap` bytes, cleared before the first read) at offset
 * 200 x *chunk, for a file of `filesize` bytes of which *datasize have been taken.
 *
 * SSL_CHUNK_MORE: a full chunk was taken, *datasize and *chunk advanced; read again.
 * SSL_CHUNK_DONE: the file is complete and holds `endLine`.
 * SSL_CHUNK_FAILED: no "<<<", fewer bytes in the reply than the chunk needs, a file that would
 * not fit `fileCap` with a byte to spare, or the file complete without `endLine`. A size that is
 * a whole number of chunks is judged right after the chunk that completes it. */
int sslTakeChunk(const CHAR* reply, UINT32 replyLen, CHAR* file, UINT32 fileCap, UINT16 filesize,
                 UINT16* datasize, UINT8* chunk, const CHAR* endLine);

/* How the file and its Ctrl-Z go to the store: *first bytes, then *second bytes (0: no second
 * piece). A file of 1000 bytes or more goes as 1000 bytes and the rest with the Ctrl-Z; a
 * shorter one in one piece with its Ctrl-Z. */
void sslStorePieces(UINT16 filesize, UINT32* first, UINT32* second);

#endif
