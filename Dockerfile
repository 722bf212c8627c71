# The image of a fleet shard (deploy/fleet-job.yaml): the fleet, the virtual module runner, the
# tracker image and the report server, built here with cmake, on Debian 12.
FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      cmake make g++ binutils pkg-config openssl libssl-dev libcurl4-openssl-dev libmbedtls-dev \
      libsqlite3-dev libpq-dev libcpp-httplib-dev libjs-leaflet libcli11-dev nlohmann-json3-dev \
      googletest libgtest-dev libgmock-dev ca-certificates \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRACKER_BENCH=OFF \
 && cmake --build /build -j"$(nproc)" --target fleet vmodule tracker report_server

FROM debian:12
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libssl3 libcurl4 libmbedcrypto7 libsqlite3-0 libcpp-httplib0.11 libpq5 libjs-leaflet \
      socat ca-certificates \
 && rm -rf /var/lib/apt/lists/*
# The fleet finds vmodule, and vmodule the tracker and the certificate server identity, next to
# itself.
COPY --from=build /build/fleet /build/vmodule /build/tracker /build/report_server /opt/tracker/
COPY --from=build /build/provisioning-pki /opt/tracker/provisioning-pki
ENV PATH=/opt/tracker:$PATH
ENTRYPOINT ["/opt/tracker/fleet"]
