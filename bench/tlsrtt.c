/* tlsrtt: an outside client of the command protocol, in plain C with
 * OpenSSL and blocking sockets, sharing no code with the framework. It opens
 * sessions to a server on 127.0.0.1, then each session sends a request frame
 * and waits for its reply, round after round, on a thread of its own.
 *
 *   tlsrtt tls|tcp PORT SESSIONS ROUNDS SIZE [nodelay|nagle]
 *
 * SIZE is the bytes of one attachment sent with each "echo" request (0: no
 * attachment). "nagle" leaves Nagle's algorithm on the client's sockets, as
 * a careless peer would; the default turns it off. It prints round trips per
 * second, then the median and 99th-percentile round trip in microseconds, on
 * one line; it exits 1 with a message on standard error when a session
 * fails. */

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#define HEADER_SIZE 13
/* The largest reply payload this client takes. */
#define MAX_PAYLOAD (64u << 20)

struct session
{
    int fd;
    SSL* ssl;
    unsigned char* request;
    size_t requestSize;
    unsigned char* reply;
    size_t replyRoom;
    double* latencies;
    int failed;
};

static int s_tls;
static int s_rounds;
static unsigned long s_size;
static pthread_barrier_t s_start;

static double Now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e6 + (double)now.tv_nsec / 1e3;
}

static void PutU32(unsigned char* at, uint32_t value)
{
    at[0] = (unsigned char)(value >> 24);
    at[1] = (unsigned char)(value >> 16);
    at[2] = (unsigned char)(value >> 8);
    at[3] = (unsigned char)value;
}

static uint32_t GetU32(const unsigned char* at)
{
    return ((uint32_t)at[0] << 24) | ((uint32_t)at[1] << 16) | ((uint32_t)at[2] << 8) |
           (uint32_t)at[3];
}

static int SendAll(struct session* session, const unsigned char* data, size_t size)
{
    while (size != 0)
    {
        int done;
        if (s_tls)
        {
            done = SSL_write(session->ssl, data, size > 0x40000000 ? 0x40000000 : (int)size);
            if (done <= 0)
                return -1;
        }
        else
        {
            ssize_t sent = send(session->fd, data, size, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return -1;
            done = (int)sent;
        }
        data += done;
        size -= (size_t)done;
    }
    return 0;
}

static int ReceiveAll(struct session* session, unsigned char* data, size_t size)
{
    while (size != 0)
    {
        int done;
        if (s_tls)
        {
            done = SSL_read(session->ssl, data, size > 0x40000000 ? 0x40000000 : (int)size);
            if (done <= 0)
                return -1;
        }
        else
        {
            ssize_t got = recv(session->fd, data, size, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return -1;
            done = (int)got;
        }
        data += done;
        size -= (size_t)done;
    }
    return 0;
}

/* The request frame: header, JSON text with its NUL, then the attachment as
 * a 4-byte size and its bytes. The command id stays the same on every round:
 * a session answers each request before it reads the next. */
static void MakeRequest(struct session* session)
{
    const char* text = s_size != 0 ? "{\"command_id\":\"1\",\"command_type\":\"request\","
                                     "\"method\":\"echo\",\"params\":{\"data\":\"BinaryIndex-0\"}}"
                                   : "{\"command_id\":\"1\",\"command_type\":\"request\","
                                     "\"method\":\"echo\",\"params\":{}}";
    const size_t jsonLength = strlen(text) + 1;
    const size_t blobs = s_size != 0 ? 4 + s_size : 0;
    session->requestSize = HEADER_SIZE + jsonLength + blobs;
    session->request = calloc(1, session->requestSize);
    if (!session->request)
    {
        fprintf(stderr, "tlsrtt: out of memory\n");
        exit(1);
    }
    unsigned char* at = session->request;
    at[0] = 1;
    PutU32(at + 1, (uint32_t)(8 + jsonLength + blobs));
    PutU32(at + 5, (uint32_t)jsonLength);
    PutU32(at + 9, s_size != 0 ? 1 : 0);
    memcpy(at + HEADER_SIZE, text, jsonLength);
    if (s_size != 0)
        PutU32(at + HEADER_SIZE + jsonLength, (uint32_t)s_size);
}

static void* Run(void* argument)
{
    struct session* session = argument;
    unsigned char header[HEADER_SIZE];
    pthread_barrier_wait(&s_start);
    for (int round = 0; round < s_rounds; ++round)
    {
        const double sent = Now();
        if (SendAll(session, session->request, session->requestSize) != 0 ||
            ReceiveAll(session, header, HEADER_SIZE) != 0)
        {
            session->failed = 1;
            return NULL;
        }
        const uint32_t length = GetU32(header + 1);
        if (header[0] != 1 || length < 8 || length - 8 > session->replyRoom ||
            ReceiveAll(session, session->reply, length - 8) != 0)
        {
            session->failed = 1;
            return NULL;
        }
        session->latencies[round] = Now() - sent;
    }
    return NULL;
}

static int Compare(const void* a, const void* b)
{
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int Connect(struct session* session, SSL_CTX* context, int port, int nodelay)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    /* The server may still be starting: retry for up to 10 s. */
    for (int attempt = 0;; ++attempt)
    {
        session->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (session->fd < 0)
            return -1;
        if (connect(session->fd, (struct sockaddr*)&address, sizeof address) == 0)
            break;
        close(session->fd);
        session->fd = -1;
        if (errno != ECONNREFUSED || attempt == 200)
            return -1;
        usleep(50000);
    }
    const int one = 1;
    if (nodelay && setsockopt(session->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return -1;
    if (!s_tls)
        return 0;
    session->ssl = SSL_new(context);
    if (!session->ssl || SSL_set_fd(session->ssl, session->fd) != 1 ||
        SSL_connect(session->ssl) != 1)
        return -1;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 6 || (strcmp(argv[1], "tls") != 0 && strcmp(argv[1], "tcp") != 0))
    {
        fprintf(stderr, "usage: tlsrtt tls|tcp PORT SESSIONS ROUNDS SIZE [nodelay|nagle]\n");
        return 2;
    }
    s_tls = strcmp(argv[1], "tls") == 0;
    const int port = atoi(argv[2]);
    const int sessions = atoi(argv[3]);
    s_rounds = atoi(argv[4]);
    s_size = strtoul(argv[5], NULL, 10);
    const int nodelay = argc < 7 || strcmp(argv[6], "nagle") != 0;
    if (port <= 0 || port > 65535 || sessions <= 0 || sessions > 1000 || s_rounds <= 0 ||
        s_size > MAX_PAYLOAD)
    {
        fprintf(stderr, "tlsrtt: a number is out of range\n");
        return 2;
    }

    SSL_CTX* context = NULL;
    if (s_tls)
    {
        context = SSL_CTX_new(TLS_client_method());
        if (!context || SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) != 1)
        {
            fprintf(stderr, "tlsrtt: no TLS context\n");
            return 1;
        }
        /* A loopback benchmark: the server's certificate is not checked. */
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, NULL);
    }

    struct session* all = calloc((size_t)sessions, sizeof *all);
    pthread_t* threads = calloc((size_t)sessions, sizeof *threads);
    if (!all || !threads)
    {
        fprintf(stderr, "tlsrtt: out of memory\n");
        return 1;
    }
    for (int i = 0; i < sessions; ++i)
    {
        struct session* session = &all[i];
        session->fd = -1;
        MakeRequest(session);
        /* Room for the echoed attachment and the reply's JSON text. */
        session->replyRoom = s_size + 65536;
        session->reply = malloc(session->replyRoom);
        session->latencies = calloc((size_t)s_rounds, sizeof(double));
        if (!session->reply || !session->latencies)
        {
            fprintf(stderr, "tlsrtt: out of memory\n");
            return 1;
        }
        if (Connect(session, context, port, nodelay) != 0)
        {
            fprintf(stderr, "tlsrtt: session %d could not connect: %s\n", i, strerror(errno));
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }

    pthread_barrier_init(&s_start, NULL, (unsigned)sessions + 1);
    for (int i = 0; i < sessions; ++i)
    {
        if (pthread_create(&threads[i], NULL, Run, &all[i]) != 0)
        {
            fprintf(stderr, "tlsrtt: no thread\n");
            return 1;
        }
    }
    pthread_barrier_wait(&s_start);
    const double start = Now();
    for (int i = 0; i < sessions; ++i)
        pthread_join(threads[i], NULL);
    const double elapsed = Now() - start;

    const size_t count = (size_t)sessions * (size_t)s_rounds;
    double* latencies = malloc(count * sizeof(double));
    if (!latencies)
    {
        fprintf(stderr, "tlsrtt: out of memory\n");
        return 1;
    }
    int failed = 0;
    for (int i = 0; i < sessions; ++i)
    {
        failed |= all[i].failed;
        memcpy(latencies + (size_t)i * (size_t)s_rounds, all[i].latencies,
               (size_t)s_rounds * sizeof(double));
        if (all[i].ssl)
        {
            SSL_shutdown(all[i].ssl);
            SSL_free(all[i].ssl);
        }
        close(all[i].fd);
        free(all[i].request);
        free(all[i].reply);
        free(all[i].latencies);
    }
    free(all);
    free(threads);
    SSL_CTX_free(context);
    if (failed)
    {
        fprintf(stderr, "tlsrtt: a session failed before its last round\n");
        free(latencies);
        return 1;
    }
    qsort(latencies, count, sizeof(double), Compare);
    printf("%.1f %.1f %.1f\n", (double)count / (elapsed / 1e6), latencies[count / 2],
           latencies[(size_t)(0.99 * (double)(count - 1))]);
    free(latencies);
    return 0;
}
