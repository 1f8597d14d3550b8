// SPDX-License-Identifier: MIT
/*
 * store_query (C++): keeps a few readings of two nodes in an SQLite store,
 * then reads back those of one node from the last hour with a filter.
 *
 *   store_query FILE.db
 *
 * Opens no socket. Exit status: 0 done, 1 a failure (printed).
 */
#include <libjorvanel/jorvanel.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <ranges>
#include <string>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    using clock = std::chrono::system_clock;
    if (argc != 2) {
        std::cerr << "usage: store_query FILE.db\n";
        return 1;
    }
    try {
        jorvanel::store db(std::string("sqlite://") + argv[1]);

        // Six readings, ten minutes apart, alternately from nodes 7 and 8.
        const auto now = clock::now();
        for (std::uint8_t i = 0; i < 6; ++i) {
            jorvanel::packet p;
            const std::array<std::uint8_t, 2> temperature{20, static_cast<std::uint8_t>(i)};
            p.add("tmp", temperature);
            p.set_src(jorvanel::node_id(i % 2 == 0 ? "0.0.0.7" : "0.0.0.8"));
            db.add(p, now - i * 10min);
        }

        // Node 7's packets with a tmp tuple, from the last 45 minutes.
        const auto node7 = jorvanel::filter::from_text("ID AND:1.1.1.1.0.0.0.7; ACL AND:tmp");
        int found = 0;
        for (const auto& [time, p] : db.query(now - 45min, now + 1s, node7)) {
            const std::time_t t = clock::to_time_t(time);
            std::tm utc{};
            gmtime_r(&t, &utc);
            const auto data = p.find("tmp")->data;
            std::cout << std::put_time(&utc, "%F %T UTC") << "  " << p.src() << "  tmp "
                      << std::to_integer<int>(data[0]) << '.' << std::to_integer<int>(data[1])
                      << '\n';
            ++found;
        }
        // Queries are ranges: the std::ranges algorithms take them as well.
        const auto all = std::ranges::distance(db.query(now - 1h, now + 1s));
        std::cout << found << " of " << all << " packets from node 7\n";
        return 0;
    } catch (const jorvanel::error& e) {
        std::cerr << "store_query: " << e.what() << '\n';
        return 1;
    }
}
