import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { FLAG_KEYS, FlagIcon } from "../src/components/FlagIcon.jsx";
import { ServerPicker } from "../src/components/ServerPicker.jsx";

const SERVERS = [
  { id: "pt-1", name: "Lisboa 1", country_code: "pt", city: "Lisboa" },
  { id: "de-1", name: "Frankfurt 1", country_code: "DE", city: "Frankfurt" },
  { id: "xx-1", name: "Nowhere", country_code: "GB-ENG", city: "Atlantis" },
];

function Harness({ servers = SERVERS, initial = "de-1", disabled = false, onOutside = () => {} }) {
  const [selected, setSelected] = useState(initial);
  return (
    <div>
      <ServerPicker servers={servers} selectedId={selected} onSelect={setSelected} disabled={disabled} />
      <button type="button" onMouseDown={onOutside}>
        elsewhere
      </button>
    </div>
  );
}

const pickerButton = () => document.querySelector(".picker__button");

describe("ServerPicker", () => {
  it("shows the selected server on its button", () => {
    render(<Harness />);
    expect(pickerButton()).toHaveAttribute("type", "button");
    const row = pickerButton().querySelector(".picker__row");
    expect(row.querySelector("svg.flag title")).toHaveTextContent("DE");
    expect(row.querySelector(".picker__name")).toHaveTextContent("Frankfurt 1");
    expect(row.querySelector(".picker__city")).toHaveClass("muted");
    expect(row.querySelector(".picker__city")).toHaveTextContent("Frankfurt");
    const chevron = pickerButton().querySelector(".picker__chevron");
    expect(chevron).toHaveTextContent("▾");
    expect(chevron).toHaveAttribute("aria-hidden", "true");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("lists the servers in order, marks the selected one, and selects on click", () => {
    render(<Harness />);
    fireEvent.click(pickerButton());
    const list = screen.getByRole("listbox");
    expect(list).toHaveClass("picker__menu");
    const options = screen.getAllByRole("option");
    expect(options.map((o) => o.querySelector(".picker__name").textContent)).toEqual([
      "Lisboa 1",
      "Frankfurt 1",
      "Nowhere",
    ]);
    expect(options.map((o) => o.className)).toEqual([
      "picker__item",
      "picker__item is-selected",
      "picker__item",
    ]);
    expect(options.map((o) => o.getAttribute("aria-selected"))).toEqual([null, "true", null]);
    expect(options[0]).toHaveAttribute("type", "button");
    expect(options[2].querySelector(".flag")).toHaveTextContent("🌐");

    fireEvent.click(options[0]);
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(pickerButton().querySelector(".picker__name")).toHaveTextContent("Lisboa 1");
  });

  it("gives each drawn option its place in the whole list and the list's size", () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({
      id: `s${i}`,
      name: `Server ${i + 1}`,
      country_code: "DE",
      city: "Frankfurt",
    }));
    render(<Harness servers={many} initial="s0" />);
    fireEvent.click(pickerButton());
    const places = () =>
      screen.getAllByRole("option").map((o) => [
        o.querySelector(".picker__name").textContent,
        o.getAttribute("aria-posinset"),
        o.getAttribute("aria-setsize"),
      ]);
    const check = (rows) => {
      expect(rows.length).toBeLessThan(60);
      for (const [name, place, size] of rows) expect([place, size]).toEqual([name.slice(7), "5000"]);
    };
    expect(places()[0]).toEqual(["Server 1", "1", "5000"]);
    check(places());
    // Far down the list: the rows drawn there count from the top, not from the first drawn.
    fireEvent.scroll(screen.getByRole("listbox"), { target: { scrollTop: 38 * 4000 } });
    const far = places();
    expect(far.map(([name]) => name)).toContain("Server 4001");
    check(far);
  });

  it("closes on a press outside, which still reaches what it hit", () => {
    const onOutside = vi.fn();
    render(<Harness onOutside={onOutside} />);
    fireEvent.click(pickerButton());
    fireEvent.mouseDown(screen.getByRole("listbox"));
    expect(screen.getByRole("listbox")).toBeInTheDocument();
    fireEvent.mouseDown(screen.getByText("elsewhere"));
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(onOutside).toHaveBeenCalledTimes(1);
  });

  it("closes once on a press and click of its own button", () => {
    render(<Harness />);
    fireEvent.click(pickerButton());
    fireEvent.mouseDown(pickerButton());
    fireEvent.click(pickerButton());
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("listens to the document only while open", () => {
    const add = vi.spyOn(document, "addEventListener");
    const remove = vi.spyOn(document, "removeEventListener");
    const presses = (spy) => spy.mock.calls.filter(([type]) => type === "mousedown").length;
    render(<Harness />);
    expect(presses(add)).toBe(0);
    fireEvent.click(pickerButton());
    expect(presses(add)).toBe(1);
    fireEvent.click(pickerButton());
    expect(presses(remove)).toBe(1);
  });

  it.each([
    ["disabled", { disabled: true }],
    ["empty", { servers: [] }],
  ])("cannot open when %s", (_, props) => {
    render(<Harness {...props} />);
    expect(pickerButton()).toBeDisabled();
    fireEvent.click(pickerButton());
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("says there are no servers when the selected id is not listed", () => {
    render(<Harness initial="gone" />);
    expect(pickerButton()).toBeEnabled();
    expect(pickerButton().querySelector(".picker__row")).toBeNull();
    expect(screen.getByText("No servers available")).toHaveClass("muted");
  });
});

describe("FlagIcon", () => {
  const KEYS = `AC AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL
    BM BN BO BQ BQ_BO BQ_SA BQ_SE BR BS BT BV BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU
    CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ES_CT ET EU FI FJ FK FM FO FR GA GB GB_ENG
    GB_NIR GB_SCT GB_WLS GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU IC
    ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR
    LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ NA NC NE
    NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW SA
    SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TA TC TD TF TG TH TJ TK TL TM TN
    TO TR TT TV TW TZ UA UG UM US UY UZ VA VC VE VG VI VN VU WF WS XA XC XK XO YE YT ZA ZM ZW`
    .trim()
    .split(/\s+/);

  it("knows exactly the 265 keys", () => {
    expect(KEYS).toHaveLength(265);
    expect([...FLAG_KEYS].sort()).toEqual([...KEYS].sort());
  });

  it("draws every key as 3:2 artwork with the class and the code as its title", () => {
    const { container } = render(
      <div>
        {KEYS.map((key) => (
          <FlagIcon key={key} code={key.toLowerCase()} className="flag" />
        ))}
      </div>,
    );
    const drawings = [...container.querySelectorAll("svg")];
    expect(drawings).toHaveLength(265);
    drawings.forEach((svg, i) => {
      expect(svg).toHaveClass("flag");
      expect(svg.querySelector("title").textContent).toBe(KEYS[i]);
      const [, , w, h] = svg.getAttribute("viewBox").split(/\s+/).map(Number);
      expect(w / h).toBeCloseTo(1.5, 2);
    });
  });

  it.each([["gb-eng"], ["GB-ENG"], ["ZZ"], [""], [null], [undefined], ["__proto__"], ["constructor"]])(
    "shows the globe for %j",
    (code) => {
      const { container } = render(<FlagIcon code={code} className="flag" />);
      const span = container.firstElementChild;
      expect(span.tagName).toBe("SPAN");
      expect(span).toHaveClass("flag");
      expect(span).toHaveAttribute("aria-hidden", "true");
      expect(span).toHaveTextContent("🌐");
    },
  );

  it("shows the same drawing for a lower-case code", () => {
    const lower = render(<FlagIcon code="gb_sct" className="flag" />).container.innerHTML;
    const upper = render(<FlagIcon code="GB_SCT" className="flag" />).container.innerHTML;
    expect(lower).toBe(upper);
    expect(lower).toContain("<svg");
  });
});
