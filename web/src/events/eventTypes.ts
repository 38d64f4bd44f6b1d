import type { PickerOption } from "../components/Picker";

export const OTHER_TYPE = "Other";

export const EVENT_TYPE_GROUPS: readonly { label: string; types: readonly string[] }[] = [
  {
    label: "College & School Events",
    types: [
      "Annual Functions",
      "Batchsnaps",
      "Cultural Festival",
      "Convocation",
      "Dance Event",
      "Sports Festival",
      "Technical Festival",
    ],
  },
  {
    label: "Corporate",
    types: ["Annual Celebration", "Brand Launch", "Conference", "Convention", "Founders Day"],
  },
  {
    label: "Life Events",
    types: [
      "Annaprashan",
      "Anniversary",
      "Baby Showers",
      "Baptism",
      "Birthday",
      "Engagement",
      "Kids",
      "Maternity",
      "Memorial Service",
      "Newborn",
      "Pre-Wedding",
      "Thread Ceremony",
      "Wedding",
    ],
  },
  {
    label: "Other Events",
    types: [
      "Award Show",
      "Carnival",
      "Commercial",
      "Exhibition",
      "Fashion",
      "Festival",
      "Food",
      "Fundraiser",
      "Get-Together",
      "Live Performance",
      "Music Concert",
      "Party",
      "Photo Shoot",
      "Political Rally",
      "Portraits",
      "Product",
      "Religious Events",
      "Sports",
      "Trade Fair",
      "Wildlife",
      "Workshop",
    ],
  },
];

export const EVENT_TYPE_OPTIONS: readonly PickerOption[] = [
  ...EVENT_TYPE_GROUPS.flatMap((g) => g.types.map((t) => ({ value: t, label: t, group: g.label }))),
  { value: OTHER_TYPE, label: "Other (type your own)", group: "Anything else" },
];
