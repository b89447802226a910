// A private PulseAudio daemon for browser tests: a sine wave as the default input, a silent source whose
// description carries markup, and a null sink as the default output. Stopped by its pid.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const MARKUP_SOURCE = "<b>Bold</b>&<i>Mic</i>";
export const pulseAvailable = spawnSync("pulseaudio", ["--version"]).status === 0;

function ready(env) {
  return spawnSync("pactl", ["info"], { env, stdio: "ignore" }).status === 0;
}

export async function startPulse() {
  const state = mkdtempSync(join(tmpdir(), "kelvanto-pulse-"));
  chmodSync(state, 0o700);
  writeFileSync(
    join(state, "daemon.pa"),
    [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${state}/native`,
      "load-module module-null-sink sink_name=kelvanto_null sink_properties=device.description=Null_Output",
      "load-module module-sine-source source_name=kelvanto_sine frequency=440 rate=48000",
      `load-module module-null-source source_name=kelvanto_markup description=${MARKUP_SOURCE}`,
      "set-default-sink kelvanto_null",
      "set-default-source kelvanto_sine",
      "",
    ].join("\n"),
  );
  const env = {
    PATH: process.env.PATH,
    HOME: state,
    XDG_RUNTIME_DIR: state,
    PULSE_RUNTIME_PATH: join(state, "runtime"),
    PULSE_STATE_PATH: join(state, "state"),
    PULSE_SERVER: `unix:${state}/native`,
  };
  const daemon = spawn(
    "pulseaudio",
    ["--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "-n", "-F", join(state, "daemon.pa")],
    { env, stdio: "ignore" },
  );
  const exited = new Promise((resolve) => daemon.once("exit", resolve));
  // A test file that ends or is stopped without stopping the daemon takes it along.
  const leftover = () => {
    daemon.kill("SIGKILL");
    rmSync(state, { recursive: true, force: true });
  };
  process.once("exit", leftover);
  const stop = async () => {
    process.removeListener("exit", leftover);
    daemon.kill("SIGTERM");
    await exited;
    rmSync(state, { recursive: true, force: true });
  };
  // The socket answers once the configuration is loaded; a daemon that died is reported at once.
  let gone = false;
  void exited.then(() => (gone = true));
  while (!ready(env)) {
    if (gone) {
      await stop();
      throw new Error("the private PulseAudio daemon did not start");
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
  return { server: env.PULSE_SERVER, stop };
}
