// Trellan: the TCP transport under the link protocol and the player's
// network sources. Listeners and connections are plain int handles; every
// received packet is handed whole to the owner's callback on one of the
// transport's threads. A fixed pool of threads serves all links; the
// callbacks of one link run one at a time and in order, those of different
// links may run at the same time. All functions are safe to call from any
// thread, including from inside a callback, and never throw.
//
// A link stays with one thread of the pool, which reads it and runs its
// callbacks. A callback that blocks holds up its own link only: once it
// has taken long, the other links of its thread are served by the other
// threads, and the pool grows by a thread while all of its threads are
// busy in callbacks that take long, and shrinks again when they are idle.
//
// Wire framing: every packet travels inside an 8-byte frame head
// {u32 frame magic, u32 packet length}, little-endian. A frame with another
// magic or longer than TRELLAN_MAX_FRAME closes that link only.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TRELLAN_API __attribute__((visibility("default")))

// Transport events handed to TcpEventProc.
enum TcpEvent {
    TCP_EVT_DATA = 0,    // data/length: one whole packet, valid during the call
    TCP_EVT_CLOSED = 1,  // the link is gone; length carries the close reason
};

// Sides of a connection.
enum TcpSide {
    TCP_SIDE_ACCEPTED = 0,  // accepted by a listener of zInitTcp_S
    TCP_SIDE_CONNECTED = 1, // opened with zInitTcp_C
};

// Close reasons (the length argument of TCP_EVT_CLOSED): 0 when the peer
// ended the link in order, otherwise an errno value, among them:
//   EPROTO     a frame with a bad frame magic arrived
//   EMSGSIZE   a frame longer than the link's frame cap was announced
//   ECONNABORTED the peer went away in the middle of a frame
//   ETIMEDOUT  queued data could not be delivered within the send time-out,
//              or a time-out or deadline of TrellanOptions passed
//   EUSERS     the link waited for its login among more such links than
//              the transport keeps (see zTakeRefusedLinks)
//   ECONNRESET and other socket errors as the system reports them
#define TRELLAN_FRAME_MAGIC 0x4E4C5254u            /* "TRLN" */
#define TRELLAN_FRAME_HEAD 8
#define TRELLAN_MAX_FRAME (64u * 1024u * 1024u)    /* largest packet */
#define TRELLAN_SEND_QUEUE (8u * 1024u * 1024u)    /* per-link output queue */
#define TRELLAN_SEND_TIMEOUT_MS 15000
#define TRELLAN_CONNECT_TIMEOUT_MS 10000

// side, socket (link handle), data, length, event. The result is ignored.
// data is writable scratch owned by the transport during the call.
typedef int (*TcpEventProc)(int side, int socket, char* data, int length, int event);

// Opens a listener on all IPv4 addresses (port 0: an ephemeral port, see
// zGetSockName). Returns the listener handle, or -1.
TRELLAN_API int zInitTcp_S(unsigned short port, TcpEventProc proc);

// Connects to host (IPv4 text or host name) and port. Returns the
// connection handle, or -1 with an errno value stored in *error. The first
// event of the connection is not delivered before this call has returned.
TRELLAN_API int zInitTcp_C(const char* host, unsigned short port, TcpEventProc proc, int* error);

// Sends one packet on a connection. Returns length, or -1 with an errno
// value in *error. A packet is either queued whole or not at all; packets
// on one link never interleave. zSend_S and zSend_C fail at once with
// EWOULDBLOCK when the link's output queue is full (a slow receiver);
// zSend_S_Block waits for room up to TRELLAN_SEND_TIMEOUT_MS instead; a close
// of the link ends that wait at once (a packet already partly sent is then
// queued whole and drains with the link's other output, one not yet begun
// fails with ENOTCONN).
// Any connection handle is accepted by all three.
TRELLAN_API int zSend_S(int socket, const char* data, int length, int* error);
TRELLAN_API int zSend_S_Block(int socket, const char* data, int length, int* error);
TRELLAN_API int zSend_C(int socket, const char* data, int length, int* error);

// Shared send buffers: one packet framed once and sent to many links
// without a copy per link. A link that cannot take the packet at once keeps
// a reference to the buffer in its output queue, so the buffer lives until
// every link has sent it; the caller releases its own reference when done.
// zBufferCreate copies data once; NULL for a bad length or no memory.
// zSend_Shared never waits: it returns length, or -1 with EWOULDBLOCK when
// the link's queue is full. With mustQueue set the packet is still queued
// (by reference) up to TRELLAN_SHARED_QUEUE bytes of backlog.
#define TRELLAN_SHARED_QUEUE (4u * TRELLAN_SEND_QUEUE)
typedef struct TrellanBuffer TrellanBuffer;
TRELLAN_API TrellanBuffer* zBufferCreate(const char* data, int length);
TRELLAN_API void zBufferRelease(TrellanBuffer* buffer);
TRELLAN_API int zSend_Shared(int socket, TrellanBuffer* buffer, int mustQueue, int* error);

// Closes an accepted connection, a listener (zUninitTcp_S) or an opened
// connection (zUninitTcp_C); either accepts any handle. No close event is
// raised for a link closed here; packets already queued are still
// delivered within the send time-out. Returns 0, or -1 for an unknown
// handle. Handles are never reused.
//
// When the call returns, no callback for that link is running or can still
// start, so whatever the callback uses may be freed right after; for a
// listener, no further link is accepted. Called from inside the link's own
// callback it returns at once (the callback itself is the one running); a
// close of that handle from elsewhere meanwhile returns -1 as for any
// closed handle, but only once that callback has returned.
// The caller must not hold a lock that the link's callback takes. Two
// callbacks that close each other's links do not wait for each other.
TRELLAN_API int zUninitTcp_S(int socket);
TRELLAN_API int zUninitTcp_C(int socket);

// Closes, as zUninitTcp_S does each, every listener and link whose callback
// is proc, and waits for the callbacks of proc's links closed before that
// still run: for a library that goes away or a server that stops (no
// callback into its code can run after this returns, except the caller's
// own when called from inside one). Returns how many were closed.
TRELLAN_API int zUninitTcpProc(TcpEventProc proc);

// Limits that a listener hands to the links it accepts (set before or
// after it opened; links accepted later take them), or that one link takes
// at once. A link that breaks one of them is closed with ETIMEDOUT (the
// time-outs) or EMSGSIZE (the frame cap) as its close reason.
typedef struct TrellanOptions {
    unsigned int maxFrame;       /* largest packet taken from the peer; 0 or above TRELLAN_MAX_FRAME: that */
    unsigned int frameTimeoutMs; /* a frame begun must be complete within this; 0: no limit */
    unsigned int idleTimeoutMs;  /* the peer must send something within this; 0: no limit */
    unsigned int deadlineMs;     /* the link is closed this long after it was accepted (or the options
                                    were set on it) unless zSetLinkDeadline moves it; 0: none */
} TrellanOptions;

// Sets the options of a listener or a link. 0, or -1 for an unknown handle
// or a null options pointer.
TRELLAN_API int zSetTcpOptions(int handle, const TrellanOptions* options);

// Moves a link's deadline to ms from now; 0 clears it (for example once the
// peer has logged in). 0, or -1 for an unknown handle.
TRELLAN_API int zSetLinkDeadline(int socket, unsigned int ms);

// Links accepted under a deadline wait for their peer's login until the
// deadline is cleared (zSetLinkDeadline 0, or options without a deadline).
// Waiting links are bounded per peer address and in total, below the
// open-file limit (half of a limit up to 2048, else all but 1024; a
// quarter of that per address): beyond a bound a new waiting link closes
// the oldest waiting link of the address that holds the most of them, its
// own address first when that is at its bound, with EUSERS. Returns how
// many links were closed so since the last call.
TRELLAN_API unsigned int zTakeRefusedLinks(void);

// Sets the kernel's receive and send buffer sizes of one link in bytes (as
// SO_RCVBUF and SO_SNDBUF take them); 0 leaves that side to the system's
// automatic sizing. A smaller receive buffer bounds what a peer that sends
// faster than the link's callback takes can have on its way. 0, or -1 for
// an unknown handle or a size the system refuses.
TRELLAN_API int zSetLinkBuffers(int socket, unsigned int receiveBytes, unsigned int sendBytes);

// Local and peer address of a handle, as getsockname/getpeername give them
// (network byte order). Valid until the handle is closed, including during
// its close event. A listener has only a local address. 0, or -1.
TRELLAN_API int zGetSockName(int socket, struct sockaddr_in* out);
TRELLAN_API int zGetPeerName(int socket, struct sockaddr_in* out);

#ifdef __cplusplus
}
#endif
