/*
 * Measures libvncclient's CPU cost per update against a given server. The
 * FinishedFrameBufferUpdate callback bumps a file-wide counter that the receive loop checks, so
 * one measurement can run at a time.
 */
#include "vncclient_peer.h"
#include "streams.h"

#include <cstring>
#include <ctime>

#include <sys/resource.h>

#include <rfb/rfbclient.h>

namespace remote::rfb::bench {
namespace {

int finished_updates = 0;

void count_update(rfbClient*) {
    ++finished_updates;
}

void quiet(const char*, ...) {}

}  // namespace

double vncclient_cpu_ms_per_update(std::uint16_t port, int updates) {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    // Eight bits per sample, three samples, four bytes per pixel.
    rfbClient* client = rfbGetClient(8, 3, 4);
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;
    client->format.redMax = client->format.greenMax = client->format.blueMax = 255;
    client->appData.encodingsString = "raw copyrect rre";
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = port;
    client->FinishedFrameBufferUpdate = count_update;
    finished_updates = 0;
    // Started before the connection, so handshake and setup CPU are counted too.
    const double start = thread_cpu_ms();
    if (!rfbInitClient(client, nullptr, nullptr)) return -1;  // frees the client itself
    while (finished_updates < updates) {
        // Waits up to 5 s, given in microseconds; a timeout or error ends the loop early.
        if (WaitForMessage(client, 5000000) <= 0) break;
        if (!HandleRFBServerMessage(client)) break;
    }
    const double spent = thread_cpu_ms() - start;
    const int done = finished_updates;
    rfbClientCleanup(client);
    // Fewer updates than asked for yields -1.
    return done == updates ? spent / updates : -1;
}

}  // namespace remote::rfb::bench
