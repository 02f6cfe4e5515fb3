package tovu.testsupport;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;

import org.neo4j.configuration.GraphDatabaseInternalSettings;
import org.neo4j.configuration.GraphDatabaseSettings;
import org.neo4j.configuration.connectors.BoltConnector;
import org.neo4j.configuration.connectors.BoltConnectorInternalSettings;
import org.neo4j.configuration.helpers.SocketAddress;
import org.neo4j.dbms.api.DatabaseManagementService;
import org.neo4j.dbms.api.DatabaseManagementServiceBuilder;
import org.neo4j.io.ByteUnit;
import org.neo4j.logging.Level;
import org.neo4j.logging.log4j.Log4jLogProvider;

/**
 * Runs an embedded graph database for the test suite until the process is terminated.
 *
 * <p>Usage: {@code Neo4jLauncher PORT HOME_DIR PLUGIN_DIR USER PASSWORD}
 *
 * <p>The Bolt connector listens on 127.0.0.1:PORT without TLS, every database file lives under HOME_DIR, the
 * procedure jars are loaded from PLUGIN_DIR with {@code apoc.*} unrestricted, and authentication is on with
 * USER's password set to PASSWORD. Once Bolt accepts connections the launcher prints {@link #READY} followed
 * by the Bolt URI on standard output, then blocks; SIGTERM shuts the databases down cleanly.
 */
public final class Neo4jLauncher {
    public static final String READY = "TOVU-NEO4J-READY";

    private Neo4jLauncher() {}

    public static void main(String[] args) throws Exception {
        try {
            start(args);
        } catch (Throwable error) {
            // Leave no half-started database behind: exiting runs the shutdown hook if there is one.
            error.printStackTrace();
            System.exit(1);
        }
        new CountDownLatch(1).await();
    }

    private static void start(String[] args) throws Exception {
        if (args.length != 5) {
            System.err.println("usage: Neo4jLauncher PORT HOME_DIR PLUGIN_DIR USER PASSWORD");
            System.exit(2);
        }
        int port = Integer.parseInt(args[0]);
        Path home = Path.of(args[1]).toAbsolutePath();
        Path plugins = Path.of(args[2]).toAbsolutePath();
        String user = args[3];
        String password = args[4];
        Files.createDirectories(home);

        // Small memory settings: the suite only ever holds a handful of nodes.
        Map<org.neo4j.graphdb.config.Setting<?>, Object> config = Map.ofEntries(
                Map.entry(BoltConnector.enabled, true),
                Map.entry(BoltConnector.listen_address, new SocketAddress("127.0.0.1", port)),
                Map.entry(BoltConnector.advertised_address, new SocketAddress("127.0.0.1", port)),
                Map.entry(BoltConnector.encryption_level, BoltConnector.EncryptionLevel.DISABLED),
                Map.entry(GraphDatabaseSettings.plugin_dir, plugins),
                Map.entry(GraphDatabaseSettings.procedure_unrestricted, List.of("apoc.*")),
                Map.entry(GraphDatabaseSettings.auth_enabled, true),
                // Tests that try a wrong password must not lock the user out for the tests after them.
                Map.entry(GraphDatabaseSettings.auth_max_failed_attempts, 0),
                Map.entry(GraphDatabaseSettings.pagecache_memory, ByteUnit.mebiBytes(32)),
                Map.entry(GraphDatabaseSettings.preallocate_logical_logs, false),
                Map.entry(GraphDatabaseSettings.keep_logical_logs, "false"),
                Map.entry(GraphDatabaseSettings.udc_enabled, false),
                // Bolt otherwise waits several seconds for idle threads and connections when stopping.
                Map.entry(BoltConnectorInternalSettings.thread_pool_shutdown_wait_time, Duration.ofMillis(100)),
                Map.entry(BoltConnectorInternalSettings.connection_shutdown_wait_time, Duration.ofMillis(100)),
                Map.entry(GraphDatabaseInternalSettings.netty_server_shutdown_quiet_period, 0),
                Map.entry(GraphDatabaseInternalSettings.netty_server_shutdown_timeout, Duration.ofSeconds(1)));

        DatabaseManagementService service = new DatabaseManagementServiceBuilder(home)
                .setConfig(config)
                .setUserLogProvider(new Log4jLogProvider(System.err, Level.INFO))
                .build();

        Runtime.getRuntime().addShutdownHook(new Thread(service::shutdown, "neo4j-launcher-shutdown"));

        // A fresh home holds the default user with an expired password; give it the one the tests use.
        service.database(GraphDatabaseSettings.SYSTEM_DATABASE_NAME).executeTransactionally(
                "ALTER USER " + quoteName(user) + " SET PASSWORD $password CHANGE NOT REQUIRED",
                Map.of("password", password));

        waitForBolt(port);
        System.out.println(READY + " bolt://127.0.0.1:" + port);
        System.out.flush();
    }

    private static String quoteName(String name) {
        return "`" + name.replace("`", "``") + "`";
    }

    private static void waitForBolt(int port) throws InterruptedException {
        long deadline = System.nanoTime() + 30_000_000_000L;
        while (true) {
            try (Socket socket = new Socket()) {
                socket.connect(new InetSocketAddress("127.0.0.1", port), 1000);
                return;
            } catch (IOException error) {
                if (System.nanoTime() > deadline) {
                    throw new IllegalStateException("Bolt does not accept connections on port " + port, error);
                }
                Thread.sleep(100);
            }
        }
    }
}
