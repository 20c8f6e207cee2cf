#pragma once
// What the stack's fuzz targets reach inside lwIP: its list of connections in
// time-wait, how one is dropped, and the reassembly timers. Declared here:
// lwIP's headers do not mix with the C library's byte-order helpers that the
// fuzz support code brings in.

extern "C" {
struct tcp_pcb;
extern struct tcp_pcb* tcp_tw_pcbs;
void tcp_abort(struct tcp_pcb* pcb);
void ip_reass_tmr(void);
void ip6_reass_tmr(void);
}
